#include "printer_line.h"

#include <pthread.h>

#include <csignal>

#include "qvcom.h"
#include "wakeup.h"

std::atomic<int> flag{0};

void callback(int bytes) {
    flag.store(bytes);
    // After the store: whoever the wake-up rouses finds the count.
    signal_wakeup(delivery_wakeup());
}

namespace {

// Starts the library's link. Its threads are created inside this call and
// inherit the caller's signal mask: with the stop signals blocked there, an
// interrupt or termination signal always lands on the console's thread,
// whose waits it ends.
int start_library_link() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal_number);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    const int result = QVCOM_ConfigurarInterface(callback);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace

LinkCalls library_link() {
    return {QVCOM_EnviarDados, QVCOM_ObterRetorno, QVCOM_ObterUltimoErro, delivery_wakeup(),
            start_library_link, QVCOM_DestruirInterface};
}

PrinterLine::PrinterLine(LinkCalls link, CaptureLimits limits, std::atomic<int> &notified, bool link_open)
    : link_(std::move(link)), limits_(limits), notified_(notified), open_(link_open) {}

bool PrinterLine::reopen() {
    close();
    failure_reason_ = QVCOM_ERRO_NENHUM;
    if (!link_.open) {
        failure_reason_ = QVCOM_ERRO_SEM_LINK;
        return false;
    }
    open_ = link_.open() > 0;
    if (!open_ && link_.last_error) failure_reason_ = link_.last_error();
    return open_;
}

void PrinterLine::close() {
    if (open_ && link_.close) link_.close();
    open_ = false;
}

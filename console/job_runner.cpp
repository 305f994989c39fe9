#include "job_runner.h"

#include <pthread.h>

#include <csignal>

#include "command_line.h"
#include "console_io.h"
#include "menu.h"
#include "messages.h"
#include "prompts.h"
#include "qvcom.h"

namespace {

void say(FILE *stream, const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Starts the link with the stop signals blocked, so the library's threads
// inherit the mask and an interrupt always lands on this thread.
int start_link() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal_number);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    const int result = QVCOM_ConfigurarInterface(callback);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

int run_reading(const Job &job, const JobStreams &streams, const CaptureLimits &limits) {
    if (start_link() <= 0) {
        say(streams.err, "Tramelino: falha na criacao da instancia: " + reason_text(QVCOM_ObterUltimoErro()) + ".\n");
        return kExitNoLink;
    }
    (void)job;
    (void)limits;
    QVCOM_DestruirInterface();
    return kExitNotCompleted;
}

}  // namespace

int run_job(const std::vector<std::string> &arguments, const JobStreams &streams, const CaptureLimits &limits) {
    const Job job = parse_command_line(arguments, QV_Getdataatual);
    switch (job.kind) {
    case Job::Kind::help: say(streams.out, help_text()); return kExitCompleted;
    case Job::Kind::version: say(streams.out, version_text()); return kExitCompleted;
    case Job::Kind::usage_error:
        say(streams.err, "Tramelino: " + job.error + "\n\n" + usage_text() +
                             "Use \"Tramelino --help\" para ver todas as opcoes.\n");
        return kExitUsage;
    case Job::Kind::reading: return run_reading(job, streams, limits);
    case Job::Kind::menu: break;
    }
    return kExitUsage;
}

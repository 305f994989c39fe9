// Tramelino: captures readings from a fiscal printer over a serial line.
// Without arguments, the menu (menu/menu.h); with them, one job (cli/cli.h).
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/output.h"
#include "core/waits.h"
#include "cli/cli.h"
#include "menu/menu.h"

namespace {

void on_stop_signal(int signal_number) { request_stop(signal_number); }

// Ctrl-C, kill and a closed terminal end the program through its own way
// out: a capture keeps its partial text, the link is closed. Without
// SA_RESTART, so a blocked read of the console's thread ends at once.
void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    // A file size limit must end in a message about the reading file, not
    // in the signal's default of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed standard output or error (`| head`, `| true`) must not end
    // the program in the middle of a reading: the write fails instead, the
    // work goes on, and a lost result has its exit status.
    std::signal(SIGPIPE, SIG_IGN);
    install_stop_handlers();
    // A run killed in this directory may have left a reading's trail half
    // written, or a reading's text in a temporary: settled first.
    for (const std::string &warning : finish_interrupted_work())
        write_messages(stderr, "Tramelino: aviso: " + warning + ".\n");
    if (argc > 1) return run_job(std::vector<std::string>(argv + 1, argv + argc));
    Console con;
    return run_console(con);
}

// Tramelino: captures readings from a fiscal printer over a serial line.
#include <csignal>

#include "menu.h"

int main() {
    // A file size limit must end in a message about the reading file, not
    // in the signal's default of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    Console con;
    return run_console(con);
}

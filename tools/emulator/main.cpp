// printer-emulator: plays the fiscal printer on a pseudo-terminal so the console
// can be tried without one. The first line on standard output is the path of
// the terminal to name in ports.ini; the program then serves until it is told
// to stop (SIGTERM, SIGINT), its parent is gone, or standard input ends.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "emulator_internal.h"
#include "printer_emulator.h"

namespace {

struct Settings {
    emu::Options printer;
    emu::ReadingOptions reading;
    emu::Answer answer = emu::Answer::Ack;
    std::string log_path;
    std::optional<pid_t> parent;
    bool until_stdin_eof = false;
};

// Declared ahead of its definition because number_from and the option table's lambdas call it. It
// never returns, so its callers need no error path after the call.
[[noreturn]] void usage(const char *why);

// Only these five exact spellings map to termios constants. Any other text gives nullopt, and
// --speed then exits through usage; for example "9600 " with a trailing space or "09600" is
// rejected.
std::optional<speed_t> speed_from(std::string_view text) {
    if (text == "9600") return B9600;
    if (text == "19200") return B19200;
    if (text == "38400") return B38400;
    if (text == "57600") return B57600;
    if (text == "115200") return B115200;
    return std::nullopt;
}

// The whole argument must be a base-10 number. "12x" stops at 'x' so *end is not '\0', an empty
// string leaves end == text, and a value past unsigned long sets errno; each of these exits with
// status 2 through usage.
unsigned long number_from(const char *text, const char *option) {
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') usage((std::string("bad number for ") + option).c_str());
    return value;
}

// Every option, once: the parser and --help both read this table, so an
// option added here is documented by the same line that adds it.
struct OptionSpec {
    // Matched against argv by exact string equality, with no prefixes or abbreviations.
    const char *name;
    const char *value;  // what it takes, or nullptr for a flag
    const char *help;   // one line
    // Null only on the --help row, which parse handles before any table lookup.
    void (*apply)(Settings &settings, const char *value);
};

// The order of the rows is the order of both the usage line and the --help listing. parse does not
// stop at the first match, so if a name appeared twice, the last row would win.
constexpr OptionSpec kOptions[] = {
    {"--speed", "BPS", "line speed: 9600 (default), 19200, 38400, 57600, 115200",
     [](Settings &s, const char *v) {
         const auto speed = speed_from(v);
         if (!speed) usage("unknown speed");
         s.printer.speed = *speed;
     }},
    {"--paced", nullptr, "send at the pace of the line speed, not at once",
     [](Settings &s, const char *) { s.printer.paced = true; }},
    {"--frame-size", "N", "reading text per frame, in bytes (default 256)",
     [](Settings &s, const char *v) {
         // "0" parses cleanly in number_from, so zero is refused here after the assignment.
         s.reading.frame_size = number_from(v, "--frame-size");
         if (s.reading.frame_size == 0) usage("--frame-size must be positive");
     }},
    {"--reading-size", "N", "text of each reading, in bytes (default 6000)",
     [](Settings &s, const char *v) { s.reading.text_size = number_from(v, "--reading-size"); }},
    {"--seed", "N", "seed of the readings' text (default 1)",
     [](Settings &s, const char *v) { s.reading.seed = number_from(v, "--seed"); }},
    {"--serial", "TEXT", "serial on the readings' FAB: line (\"\" for none)",
     [](Settings &s, const char *v) { s.reading.serial = v; }},
    {"--history", "DAYS", "a past of DAYS working days for ranged readings",
     [](Settings &s, const char *v) {
         s.reading.history_days = number_from(v, "--history");
         // The bound is checked after the assignment, so any larger count exits with status 2.
         if (s.reading.history_days > 20000) usage("--history takes at most 20000 days");
     }},
    {"--answer", "HOW", "commands answered: ack (default), nak (refused), silent",
     [](Settings &s, const char *v) {
         const std::string_view a = v;
         if (a == "ack") s.answer = emu::Answer::Ack;
         else if (a == "nak") s.answer = emu::Answer::Nak;
         else if (a == "silent") s.answer = emu::Answer::Silent;
         else usage("--answer takes ack, nak or silent");
     }},
    {"--log", "FILE", "append each command received to FILE",
     [](Settings &s, const char *v) { s.log_path = v; }},
    {"--parent", "PID", "end when process PID ends",
     [](Settings &s, const char *v) { s.parent = static_cast<pid_t>(number_from(v, "--parent")); }},
    {"--until-stdin-eof", nullptr, "end when standard input ends",
     [](Settings &s, const char *) { s.until_stdin_eof = true; }},
    {"--help", nullptr, "show this help and exit", nullptr},
};

// Gives the text shown for an option in both the usage line and the help table, e.g. "--speed BPS"
// for a valued option or "--paced" for a flag.
std::string option_text(const OptionSpec &option) {
    std::string text = option.name;
    if (option.value) text += std::string(" ") + option.value;
    return text;
}

// The line starts at width 23 ("usage: printer-emulator"). Each " [..]" item is added after a
// check: if it would pass column 79, the line breaks and the continuation is indented eight
// spaces, which resets width to 8. For example, " [--speed BPS]" is 14 characters, so the first
// item takes the width from 23 to 37.
std::string usage_line() {
    std::string line = "usage: printer-emulator";
    std::size_t width = line.size();
    for (const OptionSpec &option : kOptions) {
        const std::string item = " [" + option_text(option) + "]";
        if (width + item.size() > 79) {
            line += "\n        ";
            width = 8;
        }
        line += item;
        width += item.size();
    }
    return line + "\n";
}

void print_help() {
    std::string text = usage_line() +
                       "\nPlays the fiscal printer on a pseudo-terminal. The first line on standard\n"
                       "output is the terminal's path: put it on line 1 of ports.ini and name COMX\n"
                       "in QVCOM.ini. Runs until SIGINT or SIGTERM, or as --parent and\n"
                       "--until-stdin-eof say.\n\n";
    // The descriptions line up two spaces past the longest option_text, which here is
    // "--until-stdin-eof" at 17 characters. So "--paced" (7 characters) is followed by 17 - 7 + 2
    // = 12 spaces.
    std::size_t column = 0;
    for (const OptionSpec &option : kOptions) column = std::max(column, option_text(option).size());
    for (const OptionSpec &option : kOptions) {
        const std::string name = option_text(option);
        text += "  " + name + std::string(column - name.size() + 2, ' ') + option.help + "\n";
    }
    std::fputs(text.c_str(), stdout);
}

[[noreturn]] void usage(const char *why) {
    // Goes to stderr and exits with status 2, which keeps argument errors apart from status 0
    // after --help and status 1 for failures at run time in main.
    std::fprintf(stderr, "printer-emulator: %s\n%sTry \"printer-emulator --help\".\n", why, usage_line().c_str());
    std::exit(2);
}

// Arguments are applied left to right, so for a repeated option the last value wins. --help or -h
// exits with status 0 wherever it appears, but only after earlier arguments have been applied, and
// any of those may already have exited with status 2.
Settings parse(int argc, char **argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_help();
            std::exit(0);
        }
        const OptionSpec *option = nullptr;
        for (const OptionSpec &candidate : kOptions) {
            if (arg == candidate.name) option = &candidate;
        }
        // This also rejects any row that has no apply function.
        if (!option || !option->apply) usage(("unknown option " + std::string(arg)).c_str());
        const char *value = nullptr;
        if (option->value) {
            if (i + 1 >= argc) usage((std::string(arg) + " needs a value").c_str());
            // The next argument is taken as the value even when it starts with "--". For example,
            // "--log --paced" logs to a file named "--paced".
            value = argv[++i];
        }
        option->apply(s, value);
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    using emu::detail::Fd;
    using emu::detail::retry_eintr;
    // parse exits the process itself on --help or on a bad argument, so from here on the settings
    // are valid.
    const Settings settings = parse(argc, argv);

    // Block the stop signals before any thread exists, so every thread inherits
    // the mask and they arrive only through the signalfd.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // SIGHUP is in the set as well, so a hang-up of the controlling terminal also ends the loop
    // below.
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // The descriptor becomes readable while one of the blocked signals is pending. It is never
    // read, because any readiness on it ends the program.
    Fd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!signals) {
        std::perror("printer-emulator: signalfd");
        return 1;
    }
    Fd parent;
    if (settings.parent) {
        // pidfd_open is called through syscall. The descriptor becomes readable when that process
        // exits. If the PID does not exist, the call fails and the program exits with status 1
        // before any terminal path is printed.
        parent = Fd(static_cast<int>(::syscall(SYS_pidfd_open, *settings.parent, 0)));
        if (!parent) {
            std::perror("printer-emulator: pidfd_open");
            return 1;
        }
    }
    std::ofstream log;
    // The log file is opened in append mode before the printer exists, so a bad path fails before
    // the host is given anything to connect to.
    if (!settings.log_path.empty()) {
        log.open(settings.log_path, std::ios::app);
        if (!log) {
            std::fprintf(stderr, "printer-emulator: cannot open %s\n", settings.log_path.c_str());
            return 1;
        }
    }

    try {
        // The constructor already starts the worker thread, but the host cannot open the terminal
        // before its path is printed below, so the answer and readings settings are in place
        // before any command can arrive.
        emu::Printer printer(settings.printer);
        printer.set_default_answer(settings.answer);
        printer.enable_readings(settings.reading);
        if (log.is_open()) {
            // Only the printer's worker thread writes the log from here on.
            printer.set_on_command([&log](const std::string &command) { log << command << '\n' << std::flush; });
        }
        std::printf("%s\n", printer.slave_path().c_str());
        // The flush is needed because stdout may be a pipe and so fully buffered; the reader waits
        // on this line before it can configure ports.ini.
        std::fflush(stdout);

        for (;;) {
            // A descriptor of -1 is ignored by poll, so a watcher that was not asked for never
            // fires.
            pollfd fds[3] = {{signals.get(), POLLIN, 0},
                             {parent ? parent.get() : -1, POLLIN, 0},
                             {settings.until_stdin_eof ? STDIN_FILENO : -1, POLLIN, 0}};
            // A poll failure ends the loop like a stop request, and main still returns 0.
            if (retry_eintr([&] { return ::poll(fds, 3, -1); }) < 0) break;
            if (fds[0].revents || fds[1].revents) break;
            // Standard input is read and discarded. Without this read, poll would keep reporting
            // it readable and the loop would spin. Only end of input (0) or a read error stops the
            // program.
            if (fds[2].revents) {
                char buf[512];
                const ssize_t n = retry_eintr([&] { return ::read(STDIN_FILENO, buf, sizeof buf); });
                if (n <= 0) break;  // end of input (or a dead input): time to go
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "printer-emulator: %s\n", e.what());
        return 1;
    }
    // By this point printer has been destroyed on leaving the try block, which stops and joins its
    // threads.
    return 0;
}

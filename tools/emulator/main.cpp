// printer-emulator: plays the fiscal printer on a pseudo-terminal so the console
// can be tried without one. The first line on standard output is the path of
// the terminal to name in ports.ini; the program then serves until it is told
// to stop (SIGTERM, SIGINT), its parent is gone, or standard input ends.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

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

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "printer-emulator: %s\n"
                 "usage: printer-emulator [--speed 9600|19200|38400|57600|115200] [--paced]\n"
                 "         [--frame-size N] [--reading-size N] [--seed N] [--answer ack|nak|silent]\n"
                 "         [--history DAYS] [--log FILE] [--parent PID] [--until-stdin-eof]\n",
                 why);
    std::exit(2);
}

std::optional<speed_t> speed_from(std::string_view text) {
    if (text == "9600") return B9600;
    if (text == "19200") return B19200;
    if (text == "38400") return B38400;
    if (text == "57600") return B57600;
    if (text == "115200") return B115200;
    return std::nullopt;
}

unsigned long number_from(const char *text, const char *option) {
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') usage((std::string("bad number for ") + option).c_str());
    return value;
}

Settings parse(int argc, char **argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage((std::string(arg) + " needs a value").c_str());
            return argv[++i];
        };
        if (arg == "--speed") {
            const auto speed = speed_from(value());
            if (!speed) usage("unknown speed");
            s.printer.speed = *speed;
        } else if (arg == "--paced") {
            s.printer.paced = true;
        } else if (arg == "--frame-size") {
            s.reading.frame_size = number_from(value(), "--frame-size");
            if (s.reading.frame_size == 0) usage("--frame-size must be positive");
        } else if (arg == "--reading-size") {
            s.reading.text_size = number_from(value(), "--reading-size");
        } else if (arg == "--seed") {
            s.reading.seed = number_from(value(), "--seed");
        } else if (arg == "--history") {
            // A past of DAYS working days: ranged readings answer from it.
            s.reading.history_days = number_from(value(), "--history");
            if (s.reading.history_days > 20000) usage("--history takes at most 20000 days");
        } else if (arg == "--answer") {
            const std::string_view a = value();
            if (a == "ack") s.answer = emu::Answer::Ack;
            else if (a == "nak") s.answer = emu::Answer::Nak;
            else if (a == "silent") s.answer = emu::Answer::Silent;
            else usage("--answer takes ack, nak or silent");
        } else if (arg == "--log") {
            s.log_path = value();
        } else if (arg == "--parent") {
            s.parent = static_cast<pid_t>(number_from(value(), "--parent"));
        } else if (arg == "--until-stdin-eof") {
            s.until_stdin_eof = true;
        } else {
            usage(("unknown option " + std::string(arg)).c_str());
        }
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    using emu::detail::Fd;
    using emu::detail::retry_eintr;
    const Settings settings = parse(argc, argv);

    // Block the stop signals before any thread exists, so every thread inherits
    // the mask and they arrive only through the signalfd.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    Fd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!signals) {
        std::perror("printer-emulator: signalfd");
        return 1;
    }
    Fd parent;
    if (settings.parent) {
        parent = Fd(static_cast<int>(::syscall(SYS_pidfd_open, *settings.parent, 0)));
        if (!parent) {
            std::perror("printer-emulator: pidfd_open");
            return 1;
        }
    }
    std::ofstream log;
    if (!settings.log_path.empty()) {
        log.open(settings.log_path, std::ios::app);
        if (!log) {
            std::fprintf(stderr, "printer-emulator: cannot open %s\n", settings.log_path.c_str());
            return 1;
        }
    }

    try {
        emu::Printer printer(settings.printer);
        printer.set_default_answer(settings.answer);
        printer.enable_readings(settings.reading);
        if (log.is_open()) {
            // Only the printer's worker thread writes the log from here on.
            printer.set_on_command([&log](const std::string &command) { log << command << '\n' << std::flush; });
        }
        std::printf("%s\n", printer.slave_path().c_str());
        std::fflush(stdout);

        for (;;) {
            pollfd fds[3] = {{signals.get(), POLLIN, 0},
                             {parent ? parent.get() : -1, POLLIN, 0},
                             {settings.until_stdin_eof ? STDIN_FILENO : -1, POLLIN, 0}};
            if (retry_eintr([&] { return ::poll(fds, 3, -1); }) < 0) break;
            if (fds[0].revents || fds[1].revents) break;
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
    return 0;
}

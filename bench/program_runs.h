// program_runs.h - what the benchmarks of the real program share: the
// program run in a directory of its own against the emulated printer, the
// time each command reached the printer, and the gaps between readings on
// the line. Used by parts_bench and archive_bench (each defines
// TRAMELINO_PROGRAM).
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_report.h"
#include "pipe_session.h"
#include "printer_emulator.h"

// The benchmark's one option: true for `--short`, false for none; nothing
// (the usage said) for anything else.
inline std::optional<bool> short_run_option(int argc, char **argv, const char *name) {
    bool short_run = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--short") {
            short_run = true;
        } else {
            std::fprintf(stderr, "usage: %s [--short]\n", name);
            return std::nullopt;
        }
    }
    return short_run;
}

// The program run once in `where` (made when it is not there), configured
// for `printer` at `rate`; a run that does not end with status 0 within
// `limit` is a broken run. Its whole time in seconds.
inline double run_program(const emu::Printer &printer, unsigned rate, const std::filesystem::path &where,
                          const std::vector<std::string> &arguments, std::chrono::minutes limit) {
    std::filesystem::create_directories(where);
    std::ofstream(where / "QVCOM.ini") << "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[" << rate << "]\n";
    std::ofstream(where / "ports.ini") << printer.slave_path() << "\n";
    const Clock::time_point started = Clock::now();
    PipeSession session(TRAMELINO_PROGRAM, arguments, where);
    const int status = session.wait_exit(limit);
    const double seconds = seconds_between(started, Clock::now());
    require(status == 0,
            "Tramelino " + arguments[0] + " ended with " + std::to_string(status) + ": " + session.err());
    return seconds;
}

// The printer's clock: when each command arrived on the line.
class CommandTimes {
public:
    explicit CommandTimes(emu::Printer &printer) {
        printer.set_on_command([this](const std::string &) {
            std::lock_guard lock(mu_);
            times_.push_back(Clock::now());
        });
    }
    CommandTimes(const CommandTimes &) = delete;
    CommandTimes &operator=(const CommandTimes &) = delete;

    void clear() {
        std::lock_guard lock(mu_);
        times_.clear();
    }
    std::vector<Clock::time_point> taken() const {
        std::lock_guard lock(mu_);
        return times_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Clock::time_point> times_;
};

// Milliseconds from each reading's end marker on the line to the next
// command on the line, in order: `reports` end with the readings of
// `commands`, one each. `what` names a reading in a broken run's words.
inline std::vector<double> gaps_ms(std::vector<emu::ReadingReport> reports,
                                   const std::vector<Clock::time_point> &commands, const std::string &what) {
    reports.erase(reports.begin(), reports.end() - static_cast<long>(commands.size()));
    std::vector<double> gaps;
    for (std::size_t k = 0; k + 1 < commands.size(); ++k) {
        require(reports[k].completed, what + " " + std::to_string(k + 1) + " did not complete");
        gaps.push_back(seconds_between(reports[k].last_write, commands[k + 1]) * 1000);
    }
    return gaps;
}

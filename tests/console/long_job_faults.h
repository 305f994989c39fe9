// long_job_faults.h - what the seeded fault runs of the long jobs (a
// reading in parts, an archive) share: the kinds of stop and their names in
// a run's story, the printers of a run (a pulled line's adapter comes back
// as a new one), and what each stop does to the run under way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipe_session.h"
#include "printer_emulator.h"

enum class Stop { none, kill9, interrupt, no_answer, line_drop, disk_full };

inline const char *name_of(Stop stop) {
    switch (stop) {
    case Stop::none: return "none";
    case Stop::kill9: return "kill -9";
    case Stop::interrupt: return "SIGINT";
    case Stop::no_answer: return "no answer";
    case Stop::line_drop: return "line drop";
    case Stop::disk_full: return "disk full";
    }
    return "?";
}

// A frame the stopped host left unanswered goes again every second for
// half a minute: the next run, however late a loaded machine starts it,
// finds the rest of that reading arriving and follows it to its end. (A
// printer that gave up meanwhile would leave the next run waiting out the
// two-minute silence limit: too long for the suite.)
inline emu::ReadingOptions resending_for_a_while(emu::ReadingOptions options) {
    options.answer_timeout = std::chrono::milliseconds(1000);
    options.max_sends = 30;
    return options;
}

// The printers of one fault run, in the order they were plugged in: the
// one on the line is the last.
class RunPrinters {
public:
    RunPrinters(emu::Options line, emu::ReadingOptions readings) : line_(line), readings_(readings) {}

    // A new one on a new pseudo-terminal: the first, or the adapter of a
    // pulled line plugged in again.
    emu::Printer &plug_in() {
        printers_.push_back(std::make_unique<emu::Printer>(line_));
        printers_.back()->enable_readings(readings_);
        return *printers_.back();
    }
    // Every command any of them received, in their order.
    std::vector<std::string> commands() const {
        std::vector<std::string> commands;
        for (const auto &p : printers_) {
            const auto some = p->commands();
            commands.insert(commands.end(), some.begin(), some.end());
        }
        return commands;
    }
    void clear_records() {
        for (const auto &p : printers_) p->clear_records();
    }

private:
    emu::Options line_;
    emu::ReadingOptions readings_;
    std::vector<std::unique_ptr<emu::Printer>> printers_;
};

// /bin/sh's words that run `program` under a file size limit of `blocks`
// 512-byte blocks, its signal ignored, so a write past it fails as on a
// full disk.
inline std::vector<std::string> on_a_full_disk(std::size_t blocks, const std::string &program,
                                               const std::vector<std::string> &arguments) {
    std::vector<std::string> shell{"-c", "ulimit -f " + std::to_string(blocks) + "; trap '' XFSZ; exec \"$0\" \"$@\"",
                                   program};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return shell;
}

// A dropped line does not end the printer's reading: the run after it
// waits for the rest, which the printer plugged in again sends (whatever
// place in a record the drop left it at).
inline void end_the_dropped_reading(PipeSession &run, emu::Printer &printer) {
    if (run.wait_err("o ECF ainda envia uma leitura anterior", std::chrono::seconds(3))) {
        EXPECT_EQ(printer.send_message(std::string("!0123456789ABCDEFGHIJ>1resto\r\n+")), emu::Printer::Outcome::Acked);
    }
}

// Stops the run under way as `stop` says, `delay` after now: kill -9 or
// Ctrl-C; the line drops a third of it after the printer is sent a
// command beyond its first `asked_before` (while a reading of this run
// arrives: dropped while the run still waits for the rest of a killed
// run's reading, the wait goes on to the silence limit, two minutes).
// Other stops are set before the run starts.
inline void stop_run(Stop stop, PipeSession &run, emu::Printer &printer, std::chrono::milliseconds delay,
                     std::size_t asked_before) {
    using namespace std::chrono_literals;
    if (stop == Stop::line_drop) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (printer.commands().size() == asked_before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(delay / 3);
        printer.hangup();
    }
    if (stop == Stop::kill9 || stop == Stop::interrupt) {
        std::this_thread::sleep_for(delay);
        run.send_signal(stop == Stop::kill9 ? SIGKILL : SIGINT);
    }
}

// bench_link.h - what the benchmarks share: the emulated printer on a
// pseudo-terminal with the library's link open to it, in a private working
// directory; the spread of a set of timings; what the scheduler counted for
// the library's threads.
#pragma once

#include <termios.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "printer_emulator.h"
#include "temp_dir.h"

// The printer at `options.speed`, reached as COMX through ports.ini. The
// working directory is a private one for the object's life, so QVCOM.ini,
// ports.ini and reading files never touch the caller's.
class PrinterOnLine {
public:
    explicit PrinterOnLine(emu::Options options);
    ~PrinterOnLine();  // closes the link if it is open
    PrinterOnLine(const PrinterOnLine &) = delete;
    PrinterOnLine &operator=(const PrinterOnLine &) = delete;

    // Writes QVCOM.ini and ports.ini and starts the library's link through
    // its public door. Throws std::runtime_error when it does not start.
    void open_link(void (*notify)(int));
    void close_link();

    emu::Printer &printer() { return printer_; }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    emu::Printer printer_;
    bool open_ = false;
};

// Nearest-rank percentiles, in microseconds.
struct Spread {
    double p50_us = 0;
    double p99_us = 0;
    double max_us = 0;
};
Spread spread_of(std::vector<std::chrono::nanoseconds> samples);

// The library's speed index of a termios speed constant.
int speed_index(speed_t speed);

// What the scheduler counted for one thread of this process (from /proc).
struct ThreadCounters {
    long switches = 0;     // voluntary + involuntary context switches: its wake-ups
    long long run_ns = 0;  // time on a CPU
};
// The ids of this process's threads, as named in /proc/self/task.
std::set<std::string> thread_ids();
// Throws std::runtime_error when /proc does not tell (a thread that ended).
ThreadCounters counters_of(const std::string &tid);
// The threads started since `before` was taken (the library's, after opening a link).
std::vector<std::string> threads_since(const std::set<std::string> &before);

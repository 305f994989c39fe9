// bench_report.h - how the link benchmarks report: rows of one Markdown
// table on stdout (tools/bench.sh adds the header), details on stderr, and a
// broken run as an exception that fails the program.
#pragma once

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

using Clock = std::chrono::steady_clock;

// A run that did not do what it measures (a wrong reading file, a frame or
// send left unanswered): the benchmark fails, whatever its figures.
struct BrokenRun : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void require(bool condition, const std::string &what) {
    if (!condition) throw BrokenRun(what);
}

// printf into a string (a table cell or a detail line).
template <typename... Values>
std::string sprint(const char *pattern, Values... values) {
    char out[256];
    std::snprintf(out, sizeof out, pattern, values...);
    return out;
}

inline void print_row(const std::string &what, const std::string &figure, const std::string &target = "",
                      const std::string &met = "") {
    std::printf("| %s | %s | %s | %s |\n", what.c_str(), figure.c_str(), target.c_str(), met.c_str());
    std::fflush(stdout);
}

inline const char *yes_no(bool met) { return met ? "yes" : "**no**"; }

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

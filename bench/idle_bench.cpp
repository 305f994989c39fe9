// idle_bench.cpp - what an open link costs while the line is quiet: CPU time
// of the process, and the context switches of the library's own threads
// (found as the threads that opening the link added), from /proc.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_link.h"
#include "bench_report.h"
#include "menu/terminal.h"
#include "link_bench.h"
#include "menu/menu.h"

using namespace std::chrono_literals;

namespace {

// Adds user and system CPU time of the whole process, in seconds; for example, 1 s user plus
// 250000 µs system gives 1.25.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

// Opens a link to an emulated printer at 115200 bit/s and takes the threads that opening added as
// the library's threads. It then stays quiet for 2 s (short) or 10 s and prints two rows: the
// process CPU time, and those threads' context switches.
void measure_idle(bool short_run) {
    const auto quiet = short_run ? 2s : 10s;
    PrinterOnLine line(emu::Options{.speed = B115200});
    // The snapshot is taken before opening, so threads_since returns only threads the link
    // started.
    const std::set<std::string> before_link = thread_ids();
    line.open_link(callback);
    sleep_for(100ms);  // the threads reach their first wait
    const std::vector<std::string> library_threads = threads_since(before_link);
    // With no thread found, the wake-up total would be 0 and the row would pass for nothing.
    require(!library_threads.empty(), "the link started no thread");

    std::map<std::string, ThreadCounters> start;
    // Per-thread baselines; each thread's switches and run time are later taken as the difference
    // from these.
    for (const std::string &tid : library_threads) start[tid] = counters_of(tid);
    const double cpu_start = process_cpu_seconds();
    sleep_for(quiet);
    const double cpu = process_cpu_seconds() - cpu_start;

    long wakeups = 0;
    long long run_ns = 0;
    for (const std::string &tid : library_threads) {
        const ThreadCounters end = counters_of(tid);
        wakeups += end.switches - start[tid].switches;
        run_ns += end.run_ns - start[tid].run_ns;
        std::fprintf(stderr, "idle: library thread %s: %ld context switches, %lld ns on a CPU\n", tid.c_str(),
                     end.switches - start[tid].switches, end.run_ns - start[tid].run_ns);
    }
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
    print_row(sprint("Idle link, %lld s on a quiet line: CPU time of the whole process", seconds),
              sprint("%.3f s (library threads: %.3f ms)", cpu, static_cast<double>(run_ns) / 1e6), "", "");
    // Any context switch of a library thread during the quiet window misses the target of zero.
    print_row(sprint("Idle link, %lld s: wake-ups of the library's %zu threads", seconds, library_threads.size()),
              sprint("%ld", wakeups), "0 (no periodic wake-ups)", yes_no(wakeups == 0));
}

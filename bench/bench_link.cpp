/*
 * Gives the benchmarks three things: the emulated printer with the library's link open to it, the
 * nearest-rank spread of timings, and the scheduler's counts per thread from /proc. open_link
 * writes ports.ini and QVCOM.ini into the private directory before QVCOM_ConfigurarInterface is
 * called. close_link calls QVCOM_DestruirInterface only while a link is open, so a second call, or
 * the destructor after it, does nothing.
 */
#include "bench_link.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ostrine.h"
#include "qvcom.h"

PrinterOnLine::PrinterOnLine(emu::Options options) : printer_(options) {}

PrinterOnLine::~PrinterOnLine() { close_link(); }

void PrinterOnLine::open_link(void (*notify)(int)) {
    dir_.write("ports.ini", printer_.slave_path() + "\n");
    if (write_config(QVCOM_PORTA_COMX, static_cast<unsigned>(speed_index(printer_.speed()))) != 1)
        throw std::runtime_error("QVCOM.ini could not be written");
    if (QVCOM_ConfigurarInterface(notify) != 1)
        throw std::runtime_error("the link did not open, reason " + std::to_string(QVCOM_ObterUltimoErro()));
    open_ = true;
}

void PrinterOnLine::close_link() {
    if (open_) QVCOM_DestruirInterface();
    open_ = false;
}

Spread spread_of(std::vector<std::chrono::nanoseconds> samples) {
    Spread spread;
    // An empty set gives all three figures as zero.
    if (samples.empty()) return spread;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double fraction) {
        // Nearest rank: with 500 samples, p50 is rank ceil(250) = 250, which is index 249. The
        // clamp keeps every index within the sorted samples.
        const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
        const std::size_t index = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
        // The samples are nanoseconds; dividing by 1000 gives microseconds.
        return static_cast<double>(samples[index].count()) / 1000.0;
    };
    spread.p50_us = at(0.50);
    spread.p99_us = at(0.99);
    spread.max_us = static_cast<double>(samples.back().count()) / 1000.0;
    return spread;
}

int speed_index(speed_t speed) {
    switch (speed) {
        case B9600: return QVCOM_VELOCIDADE_9600;
        case B19200: return QVCOM_VELOCIDADE_19200;
        case B38400: return QVCOM_VELOCIDADE_38400;
        case B57600: return QVCOM_VELOCIDADE_57600;
        case B115200: return QVCOM_VELOCIDADE_115200;
        // Only the five rates above have an index; any other speed_t throws std::invalid_argument.
        default: throw std::invalid_argument("no speed index for this line rate");
    }
}

std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

ThreadCounters counters_of(const std::string &tid) {
    ThreadCounters counters;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string key;
    long value;
    int found = 0;
    // The file is read token by token. Each of the two keys adds the number that follows it to
    // switches, and found counts how many keys were seen.
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            status >> value;
            counters.switches += value;
            ++found;
        }
    }
    // Without the counts a quiet thread and an unreadable one would look alike.
    if (found != 2) throw std::runtime_error("no context switch counts for thread " + tid);
    std::ifstream schedstat("/proc/self/task/" + tid + "/schedstat");
    // The first number in schedstat is the thread's time on a CPU, in nanoseconds.
    if (!(schedstat >> counters.run_ns)) throw std::runtime_error("no CPU time for thread " + tid);
    return counters;
}

std::vector<std::string> threads_since(const std::set<std::string> &before) {
    std::vector<std::string> started;
    // Any id not present when before was taken counts as started since then.
    for (const std::string &tid : thread_ids())
        if (!before.count(tid)) started.push_back(tid);
    return started;
}

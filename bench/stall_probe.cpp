/*
 * Runs a thread that sleeps to each successive millisecond mark and tallies every wake-up more
 * than 5 ms late as a stall; stalls() copies the tally under the mutex, and the destructor sets
 * the stop flag and joins.
 */
#include "stall_probe.h"

#include <algorithm>

#include "bench_report.h"
#include "menu/terminal.h"

using namespace std::chrono_literals;

// thread_ is the last member declared, so stop_, mutex_ and stalls_ are built before run() starts.
StallProbe::StallProbe() : thread_([this] { run(); }) {}

StallProbe::~StallProbe() {
    stop_ = true;
    thread_.join();
}

StallProbe::Stalls StallProbe::stalls() const {
    std::lock_guard lock(mutex_);
    return stalls_;
}

void StallProbe::run() {
    auto due = Clock::now();
    while (!stop_) {
        // Advancing from the previous mark rather than from now keeps small lateness from piling
        // up as drift.
        due += 1ms;
        sleep_until(due);
        const auto late = Clock::now() - due;
        if (late > 5ms) {
            std::lock_guard lock(mutex_);
            ++stalls_.count;
            stalls_.total += late;
            stalls_.longest = std::max<std::chrono::nanoseconds>(stalls_.longest, late);
            due = Clock::now();  // a stall is counted once, not caught up on
        }
    }
}

std::string stall_text(const StallProbe::Stalls &stalls) {
    using ms = std::chrono::duration<double, std::milli>;
    return sprint("%zu stalls over 5 ms, %.0f ms in all, the longest %.0f ms", stalls.count,
                  ms(stalls.total).count(), ms(stalls.longest).count());
}

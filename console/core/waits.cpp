#include "core/waits.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "core/wakeup.h"
#include "posix_io.h"

namespace {

using Clock = std::chrono::steady_clock;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the stop request is set from a signal handler");
std::atomic<bool> stop_flag{false};
std::atomic<int> stop_signal_number{0};
// Opened before main() runs, so the signal handler opens nothing, and never
// closed; never drained either (but by a test), so once stop is requested
// every poll that watches it returns at once.
const int stop_wakeup = open_wakeup();

int waiting_work_fd = -1;
std::function<bool()> waiting_work;

}  // namespace

void request_stop(int signal_number) {
    const int saved_errno = errno;  // a signal handler must leave it as it was
    if (signal_number != 0) stop_signal_number.store(signal_number);
    stop_flag.store(true);
    signal_wakeup(stop_wakeup);
    errno = saved_errno;
}

bool stop_requested() { return stop_flag.load(); }

int stop_signal() { return stop_signal_number.load(); }

void clear_stop_request() {
    stop_flag.store(false);
    stop_signal_number.store(0);
    drain_wakeup(stop_wakeup);
}

int stop_wakeup_descriptor() { return stop_wakeup; }

void set_waiting_work(int fd, std::function<bool()> work) {
    waiting_work_fd = fd;
    waiting_work = std::move(work);
}

void clear_waiting_work() {
    waiting_work_fd = -1;
    waiting_work = nullptr;
}

InputWait wait_for(int fd, short events, int wakeup, std::optional<Clock::time_point> deadline, bool work) {
    const bool working = work && waiting_work != nullptr;
    // A negative descriptor is skipped by poll().
    pollfd watch[4] = {{stop_wakeup, POLLIN, 0},
                       {fd, events, 0},
                       {wakeup, POLLIN, 0},
                       {working ? waiting_work_fd : -1, POLLIN, 0}};
    bool work_left = false;
    bool looked = false;
    for (;;) {
        if (stop_requested()) return InputWait::stopped;
        if (looked && deadline && Clock::now() >= *deadline) return InputWait::timeout;
        // With work left, only a look: the work goes on as soon as nothing
        // else is ready.
        const int n = posix_io::poll_until(watch, 4, work_left ? std::optional(Clock::now()) : deadline);
        looked = true;
        if (n < 0) {
            if (fd >= 0) return InputWait::ready;  // what follows on it tells what is wrong
            // Nothing to report the failure through: the deadline still
            // holds, in naps short enough to see a stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (watch[0].revents != 0) return InputWait::stopped;
        if (watch[1].revents != 0) return InputWait::ready;
        if (watch[2].revents != 0) return InputWait::woken;
        if (working && (work_left || watch[3].revents != 0)) work_left = waiting_work();
    }
}

InputWait wait_for_descriptors(int input, int wakeup, Clock::time_point deadline) {
    return wait_for(input, POLLIN, wakeup, deadline, false);
}

void sleep_until(Clock::time_point deadline) { wait_for(-1, 0, -1, deadline, true); }

void sleep_for(Clock::duration duration) { sleep_until(Clock::now() + duration); }

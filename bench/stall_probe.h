// stall_probe.h - how long the machine itself stops now and then.
//
// A thread asks to wake every millisecond and notes each wake-up that comes
// more than 5 ms late. On a virtual machine whose processors the host takes
// away now and then, such stalls hold up the library and the bare floor
// alike; the probe tells how much of a run they took. (It wakes 1,000 times a
// second on purpose: it measures scheduling, nothing else.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

class StallProbe {
public:
    StallProbe();
    ~StallProbe();  // stops and joins the thread
    StallProbe(const StallProbe &) = delete;
    StallProbe &operator=(const StallProbe &) = delete;

    struct Stalls {
        std::size_t count = 0;
        std::chrono::nanoseconds longest{0}, total{0};
    };
    Stalls stalls() const;

private:
    void run();

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Stalls stalls_;
    std::thread thread_;
};

// "12 stalls over 5 ms, 550 ms in all, the longest 214 ms"
std::string stall_text(const StallProbe::Stalls &stalls);

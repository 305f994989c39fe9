// bare_responder.h - the floor the link is measured against.
//
// One thread on a pseudo-terminal's slave that answers ACK the moment a
// frame's last byte (the one after ETX) is read. No checking, no hand-over
// between threads: what the line itself costs. (ETX stands in a frame only
// before its checksum: inside a body it travels escaped.)
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "posix_io.h"

class BareResponder {
public:
    // Opens the slave raw at `speed` and starts answering. Throws BrokenRun
    // when the line cannot be had.
    BareResponder(const std::string &path, speed_t speed);
    ~BareResponder();  // stop()
    BareResponder(const BareResponder &) = delete;
    BareResponder &operator=(const BareResponder &) = delete;

    // Writes bytes of our own (a command frame) to the line.
    void send(const std::vector<std::uint8_t> &bytes);
    // Stops and joins the thread; from then on answer_times() may be read.
    void stop();
    // When each frame was answered, in order.
    const std::vector<Clock::time_point> &answer_times() const { return answered_; }

private:
    static constexpr std::size_t kMostAnswers = 1 << 16;
    void run();

    posix_io::UniqueFd port_, stop_;
    std::vector<Clock::time_point> answered_;  // the thread's own until it is joined
    std::thread thread_;
};

// host_side.h - the host's end of the line for the emulator's own tests: opens
// the slave raw at a given speed, writes, reads with a deadline, and cuts the
// printer's frames out of the bytes the way a host's receiver does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "printer_emulator.h"

namespace host_side {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

class Line {
public:
    Line(const std::string &path, speed_t speed) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        set_speed(speed);
    }
    ~Line() {
        if (fd_ >= 0) ::close(fd_);
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    void set_speed(speed_t speed) {
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, speed);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    void write(const Bytes &bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                throw std::runtime_error("write failed");
            }
        }
    }
    void write_byte(std::uint8_t b) { write(Bytes{b}); }

    // Whatever arrives within the timeout (at least one byte, or nothing).
    // `hung_up` tells a line that ended (EIO, end of file, POLLHUP).
    Bytes read_some(std::chrono::milliseconds timeout, bool *hung_up = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (r < 0 && errno == EINTR);
        Bytes out;
        if (r <= 0) return out;
        std::uint8_t buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) out.assign(buf, buf + n);
        if (hung_up) *hung_up = n == 0 || (n < 0 && errno == EIO) || (p.revents & POLLHUP);
        return out;
    }
    // Reads until `count` bytes arrived or the timeout passed.
    Bytes read_exactly(std::size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Bytes out;
        while (out.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const Bytes got = read_some(left);
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Cuts frames the way a host's receiver does: STX opens a frame, a lone ACK or
// NAK inside one drops it, ETX is followed by exactly one checksum byte, and a
// frame that outgrows the limit before its ETX is dropped.
class FrameCutter {
public:
    // Feeds bytes; returns the frames they completed.
    std::vector<Bytes> feed(const Bytes &bytes) {
        std::vector<Bytes> done;
        for (std::uint8_t b : bytes) {
            switch (state_) {
            case State::Idle:
                if (b == emu::STX) {
                    frame_.assign(1, b);
                    state_ = State::InFrame;
                }
                break;
            case State::InFrame:
                if (b == emu::ACK || b == emu::NAK) {
                    ++dropped_;
                    state_ = State::Idle;
                } else if (frame_.size() >= emu::kMaxFrame) {
                    ++dropped_;
                    state_ = State::Idle;
                } else {
                    frame_.push_back(b);
                    if (b == emu::ETX) state_ = State::ChecksumDue;
                }
                break;
            case State::ChecksumDue:
                frame_.push_back(b);
                done.push_back(frame_);
                state_ = State::Idle;
                break;
            }
        }
        return done;
    }
    int dropped() const { return dropped_; }

private:
    enum class State { Idle, InFrame, ChecksumDue } state_ = State::Idle;
    Bytes frame_;
    int dropped_ = 0;
};

}  // namespace host_side

// emulator_internal.h - helpers shared by the emulator's own files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "printer_emulator.h"
#include "seeded_draw.h"

namespace emu::detail {

// Signals (the library's SIGIO among them) can interrupt any blocking call of
// the process; every such call goes through this one loop.
template <typename Call>
auto retry_eintr(Call call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The same seed gives the same reading and the same faults on every
// platform and library version.
class Rng : public SeededDraw {
public:
    using SeededDraw::SeededDraw;
    // Uniform in [0, n); n > 0.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Certain and impossible draw nothing.
    bool chance(double p) {
        if (p <= 0) return false;
        if (p >= 1) return true;
        return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
    }
};

// Seed of everything generated for one command: the options' seed mixed with
// the command text, so two readings differ while each stays reproducible.
std::uint64_t seed_for(const std::string &command, std::uint64_t seed);

// Cuts a reading's message stream into coded frames of at most frame_size
// message bytes, each at most kMaxFrame bytes on the wire.
std::vector<std::vector<std::uint8_t>> split_into_frames(const std::vector<std::uint8_t> &stream,
                                                         std::size_t frame_size, bool run_length);

}  // namespace emu::detail

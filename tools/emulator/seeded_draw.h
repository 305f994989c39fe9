// seeded_draw.h - splitmix64: the same seed draws the same sequence on
// every platform and library version. The emulator draws its readings and
// faults from it, and the tests that stop runs at random their stops.
#pragma once

#include <cstdint>

namespace emu {

class SeededDraw {
public:
    explicit SeededDraw(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }

private:
    std::uint64_t state_;
};

}  // namespace emu

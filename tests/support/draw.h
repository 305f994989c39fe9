// A seeded source of draws for the tests that stop and disturb runs at
// random: the emulator's generator, so the same seed draws the same run
// everywhere.
#pragma once

#include <cstdint>

#include "seeded_draw.h"

class Draw : public emu::SeededDraw {
public:
    using emu::SeededDraw::SeededDraw;
    double rate(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Always one draw, whatever p: a seed replays the same run.
    bool chance(double p) { return rate(0, 1) < p; }
};

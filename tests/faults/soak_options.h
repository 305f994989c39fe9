// soak_options.h - how many rounds the soak runs and from which seed.
//
// Set from the test program's own command line (fault_main.cpp):
//   fault_tests --gtest_filter='Soak.*' --soak_rounds=N --soak_seed=S
// Round i uses seed S + i, so any round can be run again alone with
// --soak_rounds=1 --soak_seed=S+i (tools/soak.sh 1 S+i).
#pragma once

#include <cstdint>

namespace faults {

struct SoakOptions {
    int rounds = 5;               // the short soak of the normal suite: a few seconds
    std::uint64_t seed = 20240611;
};

SoakOptions &soak_options();

}  // namespace faults

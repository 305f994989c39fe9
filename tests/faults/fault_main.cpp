// The fault tests' main: gtest's flags, plus the soak's rounds and seed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "soak_options.h"

namespace faults {
SoakOptions &soak_options() {
    static SoakOptions options;
    return options;
}
}  // namespace faults

namespace {

// The number after `prefix` in `arg`; false when arg is not that option or
// the number is malformed.
bool number_option(const char *arg, const char *prefix, unsigned long long &value) {
    const std::size_t length = std::strlen(prefix);
    if (std::strncmp(arg, prefix, length) != 0) return false;
    const char *digits = arg + length;
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(digits, &end, 10);
    return *digits != '\0' && *digits != '-' && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);  // takes away the --gtest_ flags
    faults::SoakOptions &options = faults::soak_options();
    for (int i = 1; i < argc; ++i) {
        unsigned long long value = 0;
        if (number_option(argv[i], "--soak_rounds=", value) && value > 0 && value <= 1000000) {
            options.rounds = static_cast<int>(value);
        } else if (number_option(argv[i], "--soak_seed=", value)) {
            options.seed = value;
        } else {
            std::fprintf(stderr, "unknown argument: %s\n(options: --soak_rounds=N --soak_seed=S)\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}

// link_bench - what the link and the capture cost against the line and the
// pseudo-terminal they run on. Prints rows of one Markdown table on stdout
// (tools/bench.sh adds the header and the codec and send rows); details of
// each run go to stderr. Exit status 1 means a broken run (a wrong reading
// file, a send or frame that was not acknowledged, a hang caught by a
// bound); a figure that misses its target is reported, never fatal.
//
//   link_bench [--short] [answer] [capture] [unpaced] [idle] [cancel] [audit]
//
// Every run gets a fresh emulated printer on its own pseudo-terminal pair
// and a fresh link to it (PrinterOnLine), in a private working directory.
// The printer measures on its side of the line, so the library and the bare
// floor are timed by the same clock at the same place.
#include <cstdio>
#include <exception>
#include <set>
#include <string>

#include "link_bench.h"

int main(int argc, char **argv) {
    bool short_run = false;
    std::set<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--short") {
            short_run = true;
        } else if (arg == "answer" || arg == "capture" || arg == "unpaced" || arg == "idle" || arg == "cancel" ||
                   arg == "audit") {
            parts.insert(arg);
        } else {
            std::fprintf(stderr, "usage: link_bench [--short] [answer] [capture] [unpaced] [idle] [cancel] [audit]\n");
            return 2;
        }
    }
    auto wanted = [&](const char *part) { return parts.empty() || parts.count(part) != 0; };
    try {
        if (wanted("answer")) measure_answer_time(short_run);
        if (wanted("capture")) measure_capture(short_run);
        if (wanted("unpaced")) measure_unpaced(short_run);
        if (wanted("idle")) measure_idle(short_run);
        if (wanted("cancel")) measure_cancel(short_run);
        if (wanted("audit")) measure_audit(short_run);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "link_bench: broken run: %s\n", error.what());
        return 1;
    }
    return 0;
}

/*
 * Runs a printer search in the core while showing its progress. Each pass feeds the search's
 * reports into a list of devices being tried, redraws only when the screen text changed, and then
 * waits at most a second for news, input or a stop. A line starting with C ends the search as
 * cancelled, while a stop or a lost terminal ends it as stopped. Otherwise the loop ends when the
 * search finishes, and its outcome is returned.
 */
#include "menu/search_screen.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "core/capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// What is being tried: each device with the speed it is at, in the order the
// devices started; a device leaves the list when its probing ends.
class Trying {
public:
    // A negative speed is skipped, zero removes the device, and a positive speed updates its entry
    // or appends a new one; e.g. ttyS0 reported at 9600 and later at 0 is left off the list.
    void take(const std::vector<SearchReport> &reports) {
        for (const SearchReport &report : reports) {
            auto at = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const SearchReport &known) { return known.device == report.device; });
            if (report.bits_per_second < 0) continue;  // not opened: never being tried
            if (report.bits_per_second == 0) {
                if (at != devices_.end()) devices_.erase(at);
            } else if (at != devices_.end()) {
                at->bits_per_second = report.bits_per_second;
            } else {
                devices_.push_back(report);
            }
        }
    }

    // `elapsed` and `bound` in whole seconds.
    std::string screen(int elapsed, int bound) const {
        // The whole screen is one string, starting with the clear sequence, so it can be compared
        // with the one last shown.
        std::string text(kClearScreen);
        text += "\n\n\tProcurando o ECF em todas as portas seriais ao mesmo tempo...\n\n";
        for (const SearchReport &device : devices_)
            text += "\t" + device.device + " a " + std::to_string(device.bits_per_second) + " bit/s\n";
        text += "\n\tTempo decorrido: " + minutes_and_seconds(std::chrono::seconds(elapsed)) + " (no maximo " + minutes_and_seconds(std::chrono::seconds(bound)) + ")\n";
        text += "\n\nPara cancelar digite C e pressione <ENTER>.\n";
        return text;
    }

private:
    std::vector<SearchReport> devices_;
};

}  // namespace

SearchOutcome search_with_screen(Console &con) {
    SearchRun run;
    Trying trying;
    std::string shown;
    bool input_open = true;
    const Clock::time_point start = Clock::now();
    const int bound = search_upper_bound_seconds(5, true);
    for (;;) {
        trying.take(run.take_reports());
        if (run.finished()) break;
        const int elapsed =
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
        // Elapsed time is capped at the bound, so the screen never exceeds its stated maximum.
        // Comparing with the shown text means an unchanged screen is not rewritten.
        if (const std::string screen = trying.screen(std::min(elapsed, bound), bound); screen != shown) {
            put(con, screen);
            shown = screen;
        }
        // The deadline only bounds the wait: news and input wake it.
        switch (wait_for_input(con, Clock::now() + std::chrono::seconds(1), run.wakeup(), input_open)) {
        case InputWait::stopped:
            return stop_search(run, SearchEnd::stopped);
        case InputWait::ready: {
            // Eighty characters are plenty for is_cancel, which looks only at the first non-blank
            // one.
            const std::optional<std::string> line = read_line(con, 80);
            if (!line) return stop_search(run, SearchEnd::stopped);  // the operator's terminal is gone
            if (is_cancel(*line)) return stop_search(run, SearchEnd::cancelled);
            break;
        }
        case InputWait::woken:
        case InputWait::timeout:
            break;
        }
    }
    return run.outcome();
}

// cancel_bench.cpp - how soon the operator and the stop signals are heard
// while a fast printer never pauses.
//
// The printer sends a long reading at 115200 bit/s, paced at the line rate,
// in small frames: a fetch nearly always finds bytes. The console's own
// capture runs with its menu face; "C" + ENTER goes into its input (a pipe)
// or a stop is requested, 2.5 seconds into the stream, and the time to the
// capture's cancel screen is taken (the `_parcial` file synced to disk
// first). The gaps between progress screens show
// whether the once-a-second redraw kept its pace meanwhile.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_link.h"
#include "bench_report.h"
#include "menu/capture_screens.h"
#include "menu/terminal.h"
#include "link_bench.h"
#include "qvcom.h"
#include "core/printer_line.h"

using namespace std::chrono_literals;

namespace {

// The menu's screens, with the moments the bench needs.
class TimedScreens : public CaptureScreens {
public:
    using CaptureScreens::CaptureScreens;

    void progress(const CaptureStatus &status) override {
        {
            std::lock_guard lock(mutex_);
            redraws_.push_back(Clock::now());
        }
        CaptureScreens::progress(status);
    }
    void interrupted(const CaptureStatus &status, const CaptureResult &result) override {
        ended_ = Clock::now();
        CaptureScreens::interrupted(status, result);
    }

    Clock::time_point ended() const { return ended_; }
    // The longest time between two progress screens.
    Clock::duration longest_gap() const {
        std::lock_guard lock(mutex_);
        Clock::duration longest{};
        for (std::size_t i = 1; i < redraws_.size(); ++i) longest = std::max(longest, redraws_[i] - redraws_[i - 1]);
        return longest;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> redraws_;
    Clock::time_point ended_{};
};

struct CancelFigures {
    double latency_ms = 0;
    double longest_gap_ms = 0;
};

enum class Asker { operator_key, stop_signal };

CancelFigures run_cancel(std::size_t frame_size, Asker asker) {
    PrinterOnLine line(emu::Options{.speed = B115200, .paced = true});
    emu::Printer &printer = line.printer();
    emu::ReadingOptions reading;
    reading.text_size = 400'000;  // far more than the run lasts
    reading.frame_size = frame_size;
    printer.enable_readings(reading);
    line.open_link(callback);

    int typed[2];
    require(::pipe(typed) == 0, "pipe");
    FILE *input = fdopen(typed[0], "r");
    FILE *output = std::fopen("/dev/null", "w");
    require(input != nullptr && output != nullptr, "streams");
    Console con;
    con.in = input;
    con.out = output;
    CaptureLimits limits;
    limits.before_report = 0ms;
    PrinterLine printer_line(library_link(), limits, flag, true);
    TimedScreens screens(con);

    Clock::time_point asked{};
    std::thread person([&] {
        std::this_thread::sleep_for(2500ms);
        asked = Clock::now();
        if (asker == Asker::operator_key) {
            require(::write(typed[1], "C\n", 2) == 2, "typing");
        } else {
            request_stop(SIGTERM);
        }
        ::close(typed[1]);  // and the ENTER wait after the screen ends at once
    });
    const CaptureResult result = perform_capture(screens, printer_line, 5, "*15|TXT|CPWIN");
    person.join();
    clear_stop_request();
    std::fclose(input);
    std::fclose(output);
    line.close_link();
    // The operator's key cancels; a signal stops.
    require(result.end == (asker == Asker::operator_key ? CaptureEnd::cancelled : CaptureEnd::stopped),
            "the capture was not cancelled");
    require(!printer.wait_reading_done(0ms), "the reading ended before the cancel: no figure");

    CancelFigures figures;
    figures.latency_ms = std::chrono::duration<double, std::milli>(screens.ended() - asked).count();
    figures.longest_gap_ms = std::chrono::duration<double, std::milli>(screens.longest_gap()).count();
    std::fprintf(stderr, "cancel (%s) at 115200 bit/s, %zu-byte frames: %.1f ms, longest redraw gap %.0f ms, %zu bytes\n",
                 asker == Asker::operator_key ? "C + ENTER" : "SIGTERM", frame_size, figures.latency_ms,
                 figures.longest_gap_ms, result.text_bytes);
    return figures;
}

}  // namespace

void measure_cancel(bool short_run) {
    const int runs = short_run ? 1 : 3;
    for (std::size_t frame_size : {100, 50}) {
        for (Asker asker : {Asker::operator_key, Asker::stop_signal}) {
            double worst = 0;
            double worst_gap = 0;
            double sum = 0;
            for (int i = 0; i < runs; ++i) {
                const CancelFigures f = run_cancel(frame_size, asker);
                worst = std::max(worst, f.latency_ms);
                worst_gap = std::max(worst_gap, f.longest_gap_ms);
                sum += f.latency_ms;
            }
            print_row(sprint("%s while a printer streams at 115200 bit/s, %zu-byte frames: to the cancel screen",
                             asker == Asker::operator_key ? "C + ENTER" : "SIGTERM", frame_size),
                      sprint("%.1f ms mean, %.1f ms worst of %d; redraws at most %.0f ms apart", sum / runs, worst,
                             runs, worst_gap),
                      "< 100 ms", yes_no(worst < 100));
        }
    }
}

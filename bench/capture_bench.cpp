// capture_bench.cpp - readings streamed into the console's capture.
//
// Paced: the printer sends at a real line rate, stop-and-wait, and the
// console's own capture (driven without a terminal) writes the file; the
// share of the line's ideal time is taken up to the last frame delivered
// ("line") and up to the complete file ("to file"), beside the bare floor on
// the same kind of line. Unpaced: the same as fast as the pseudo-terminal
// goes, through the console's capture and through an application that
// fetches as soon as it is told of bytes. Every run checks the file against
// the reading the printer sent.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bare_responder.h"
#include "bench_link.h"
#include "bench_report.h"
#include "menu/capture_screens.h"
#include "menu/terminal.h"
#include "emulator_internal.h"  // split_into_frames: the wire bytes of a reading
#include "link_bench.h"
#include "menu/menu.h"
#include "qvcom.h"
#include "core/reading_file.h"
#include "core/reading_parser.h"
#include "stall_probe.h"

using namespace std::chrono_literals;

namespace {

// A reading request as the console sends it for menu entry 1.
const std::string kReadingCommand = "*17|0001|0500|C|TXT|CPWIN";
constexpr int kReadingEntry = 1;

// The notification as the console installs it, with the time of each one
// (one per acknowledged frame). Only the manager thread writes; the count is
// published after the time it covers.
constexpr std::size_t kMostNotices = 1 << 16;
std::array<Clock::rep, kMostNotices> notice_times;
std::atomic<std::size_t> notices{0};
void timed_callback(int bytes) {
    const std::size_t n = notices.load(std::memory_order_relaxed);
    if (n < kMostNotices) {
        notice_times[n] = Clock::now().time_since_epoch().count();
        notices.store(n + 1, std::memory_order_release);
    }
    callback(bytes);
}

struct CaptureCase {
    speed_t speed;
    std::size_t frame_size;   // message bytes per frame
    std::size_t text_size;    // bytes of reading text
    bool paced;
};

emu::ReadingOptions reading_options(const CaptureCase &c) {
    emu::ReadingOptions reading;
    reading.text_size = c.text_size;
    reading.frame_size = c.frame_size;
    return reading;
}

// The wire size of each frame of the reading, STX through checksum.
std::vector<std::size_t> frame_sizes_of(const emu::Printer &printer, const emu::ReadingOptions &reading) {
    std::vector<std::size_t> sizes;
    for (const auto &frame : emu::detail::split_into_frames(printer.reading_stream(kReadingCommand),
                                                            reading.frame_size, reading.run_length))
        sizes.push_back(frame.size());
    require(sizes.size() >= 2, "a reading of one frame cannot be timed");
    return sizes;
}

// How well the host kept the line busy, from the moments its frames were
// done (answered, or delivered). Timed from the first frame on: the
// printer's time to compose the reading before it is not the line's.
struct LineUse {
    double ideal_s = 0;   // line time of every frame after the first, 10 bits a byte
    double taken_s = 0;   // first frame done -> last frame done
    Spread beyond;        // per frame: time taken beyond its bytes' line time
    std::size_t worst = 0;
    std::size_t frames = 0;  // frames timed (all but the first)
    double efficiency() const { return ideal_s / taken_s; }
    // A frame of average size that takes the median time beyond the line:
    // the share of the line the host keeps when the machine does not stall.
    double typical_efficiency() const {
        const double frame_s = ideal_s / static_cast<double>(frames);
        return std::min(1.0, frame_s / (frame_s + std::max(0.0, beyond.p50_us / 1e6)));
    }
};

LineUse line_use(const std::vector<std::size_t> &sizes, const std::vector<Clock::time_point> &done, speed_t speed) {
    require(done.size() == sizes.size(), sprint("%zu frames done of %zu", done.size(), sizes.size()));
    const double byte_s = 10.0 / emu::bits_per_second(speed);
    LineUse use;
    std::vector<std::chrono::nanoseconds> beyond;
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        const double ideal = static_cast<double>(sizes[i]) * byte_s;
        use.ideal_s += ideal;
        beyond.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
            (done[i] - done[i - 1]) - std::chrono::duration<double>(ideal)));
        if (use.worst == 0 || beyond.back() > beyond[use.worst - 1]) use.worst = i;
    }
    use.frames = sizes.size() - 1;
    use.taken_s = seconds_between(done.front(), done.back());
    use.beyond = spread_of(std::move(beyond));
    return use;
}

void print_line_use(const char *who, const LineUse &use) {
    std::fprintf(stderr,
                 "  %s: line %.1f %% (%.3f s for %.3f s of bytes), typical frame %.1f %%; beyond the line "
                 "per frame: p50 %.0f us, p99 %.0f us, max %.0f us (frame %zu)\n",
                 who, 100 * use.efficiency(), use.taken_s, use.ideal_s, 100 * use.typical_efficiency(),
                 use.beyond.p50_us, use.beyond.p99_us, use.beyond.max_us, use.worst);
}

struct ClosedFile {
    void operator()(FILE *file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<FILE, ClosedFile>;

struct CaptureFigures {
    LineUse line;               // up to the last frame delivered to the application
    double file_s = 0;          // first frame delivered -> reading file complete
    std::size_t text_bytes = 0;
    std::size_t wire_bytes = 0;
    ThreadCounters library;     // the library's threads over the whole capture
};

// The console's own capture, driven without a terminal: no input (the
// operator never cancels), the screens go to /dev/null.
CaptureFigures run_capture(const CaptureCase &c) {
    PrinterOnLine line(emu::Options{.speed = c.speed, .paced = c.paced});
    emu::Printer &printer = line.printer();
    const emu::ReadingOptions reading = reading_options(c);
    printer.enable_readings(reading);
    const std::set<std::string> before_link = thread_ids();
    line.open_link(timed_callback);
    const std::vector<std::string> library_threads = threads_since(before_link);
    const std::string expected = printer.expected_reading(kReadingCommand);
    const std::vector<std::size_t> sizes = frame_sizes_of(printer, reading);

    File in(std::fopen("/dev/null", "r")), out(std::fopen("/dev/null", "w"));
    require(in && out, "/dev/null");
    Console con;
    con.in = in.get();
    con.out = out.get();
    LinkCalls link = library_link();
    int command_sent = -1;
    link.send = [&command_sent, send = link.send](const void *data, int length) {
        command_sent = send(data, length);
        return command_sent;
    };
    // The capture sends through the stoppable send when the link has one.
    if (link.send_stoppable) {
        link.send_stoppable = [&command_sent, send = link.send_stoppable](const void *data, int length) {
            command_sent = send(data, length);
            return command_sent;
        };
    }
    CaptureLimits limits;
    limits.before_report = 0ms;
    // A stop-and-wait printer never pauses longer than its own answer
    // timeout; a longer silence is a broken run, not a slow one.
    limits.silence_after_ack = 15000ms;
    limits.silence_unacknowledged = 5000ms;

    notices = 0;
    const CaptureResult result = capture_reading(con, kReadingEntry, kReadingCommand, flag, link, limits);
    const auto done = Clock::now();
    CaptureFigures figures;
    for (const std::string &tid : library_threads) {
        const ThreadCounters counters = counters_of(tid);
        figures.library.switches += counters.switches;
        figures.library.run_ns += counters.run_ns;
    }

    require(printer.wait_reading_done(5000ms), "the printer is still streaming after the capture ended");
    const emu::ReadingReport report = printer.reading_reports().back();
    require(command_sent == 1, "the reading's command was not acknowledged");
    require(result.end == CaptureEnd::completed, "the capture did not complete");
    require(report.completed, "the printer gave the reading up (" + report.ended_by + ")");
    const std::string file = line.dir().read(reading_file_name(kReadingEntry));
    require(file == expected, sprint("the reading file differs from the reading (%zu bytes, expected %zu)",
                                     file.size(), expected.size()));

    std::vector<Clock::time_point> delivered;
    for (std::size_t i = 0; i < notices.load(std::memory_order_acquire); ++i)
        delivered.push_back(Clock::time_point(Clock::duration(notice_times[i])));
    figures.line = line_use(sizes, delivered, c.speed);
    figures.file_s = seconds_between(delivered.front(), done);
    figures.text_bytes = file.size();
    for (std::size_t size : sizes) figures.wire_bytes += size;
    std::fprintf(stderr,
                 "capture at %u bit/s%s, %zu-byte frames: %zu text bytes in %zu frames, %zu bytes on the wire; "
                 "sends %zu, NAKs %zu, unanswered %zu; file complete %.3f s after the last frame; "
                 "library threads %.0f ms on a CPU, %ld wake-ups\n",
                 emu::bits_per_second(c.speed), c.paced ? "" : " (unpaced)", c.frame_size, figures.text_bytes,
                 sizes.size(), figures.wire_bytes, report.sends, report.naks, report.timeouts,
                 seconds_between(delivered.back(), done), static_cast<double>(figures.library.run_ns) / 1e6,
                 figures.library.switches);
    if (c.paced) print_line_use("library", figures.line);
    return figures;
}

// The same reading on the same kind of line, answered by the bare responder:
// what this machine's pseudo-terminals and scheduler allow at best.
LineUse run_floor_capture(const CaptureCase &c) {
    emu::Printer printer(emu::Options{.speed = c.speed, .paced = c.paced});
    const emu::ReadingOptions reading = reading_options(c);
    printer.enable_readings(reading);
    const std::vector<std::size_t> sizes = frame_sizes_of(printer, reading);
    std::size_t wire = 0;
    for (std::size_t size : sizes) wire += size;
    const auto bound = std::chrono::seconds(30 + 2 * wire * 10 / emu::bits_per_second(c.speed));

    BareResponder responder(printer.slave_path(), c.speed);
    const std::string &command = kReadingCommand;
    responder.send(emu::encode_frame(std::vector<std::uint8_t>(command.begin(), command.end()), false));
    require(printer.wait_reading_done(bound), "the floor's reading did not end in time");
    responder.stop();
    const emu::ReadingReport report = printer.reading_reports().back();
    require(report.completed, "the floor's reading was given up (" + report.ended_by + ")");
    const LineUse use = line_use(sizes, responder.answer_times(), c.speed);
    print_line_use("floor  ", use);
    return use;
}

std::string size_text(std::size_t bytes) {
    return bytes >= 1'000'000 ? sprint("%zu MB", bytes / 1'000'000) : sprint("%zu KB", bytes / 1000);
}

}  // namespace

void measure_capture(bool short_run) {
    std::vector<CaptureCase> cases;
    if (short_run) {
        cases = {{B115200, 256, 20'000, true}, {B9600, 100, 2'000, true}};
    } else {
        for (std::size_t frame : {100, 256, 1200}) cases.push_back({B115200, frame, 200'000, true});
        // 200 KB at 9,600 bit/s would take 3.5 minutes a run.
        for (std::size_t frame : {100, 256, 1200}) cases.push_back({B9600, frame, 20'000, true});
    }
    const auto start = Clock::now();
    StallProbe probe;
    std::optional<CaptureFigures> judged_figures;
    for (const CaptureCase &c : cases) {
        const CaptureFigures f = run_capture(c);
        const LineUse floor = run_floor_capture(c);
        std::fprintf(stderr, "  machine so far: %s\n", stall_text(probe.stalls()).c_str());
        const double to_file = f.line.ideal_s / f.file_s;
        const bool judged = c.speed == B115200 && c.frame_size == 256;
        print_row(sprint("Capture at %u bit/s, %zu-byte frames, %s reading: share of the line's ideal time",
                         emu::bits_per_second(c.speed), c.frame_size, size_text(c.text_size).c_str()),
                  sprint("to file %.1f %% (%.1f s for %.1f s of bytes); line %.1f %%, floor %.1f %%; "
                         "typical frame %.1f %%",
                         100 * to_file, f.file_s, f.line.ideal_s, 100 * f.line.efficiency(),
                         100 * floor.efficiency(), 100 * f.line.typical_efficiency()),
                  judged ? "≥ 97 %" : "", judged ? yes_no(to_file >= 0.97) : "");
        if (judged) judged_figures = f;
    }
    if (judged_figures) {
        const CaptureFigures &f = *judged_figures;
        const double cpu_s = static_cast<double>(f.library.run_ns) / 1e9;
        print_row("CPU of the library's threads while capturing at 115200 bit/s, 256-byte frames",
                  sprint("%.2f s in %.1f s (%.1f %% of one CPU), %ld wake-ups for %zu frames", cpu_s, f.file_s,
                         100 * cpu_s / f.file_s, f.library.switches, f.line.frames + 1));
    }
    print_row(sprint("Machine during the capture runs (%.0f s): a thread waking every 1 ms",
                     seconds_between(start, Clock::now())),
              stall_text(probe.stalls()), "", "");
}

namespace {

// The library alone: an application that fetches as soon as it is told of
// bytes, and only then (a fetch on an empty pipe waits 10 ms for stragglers),
// parsing and writing as the console does.
std::mutex noticed_mutex;
std::condition_variable noticed_changed;
long long noticed_bytes = 0;
void counting_callback(int bytes) {
    {
        std::lock_guard lock(noticed_mutex);
        noticed_bytes += bytes;
    }
    noticed_changed.notify_all();
}

void measure_unpaced_library(std::size_t text_size) {
    PrinterOnLine line(emu::Options{.speed = B115200, .paced = false});
    emu::ReadingOptions reading;
    reading.text_size = text_size;
    reading.frame_size = 1200;
    line.printer().enable_readings(reading);
    line.open_link(counting_callback);
    const std::string expected = line.printer().expected_reading(kReadingCommand);

    ReadingFile file(reading_file_name(kReadingEntry));
    ReadingParser parser;
    require(file.is_open(), "the reading file cannot be created");
    {
        std::lock_guard lock(noticed_mutex);
        noticed_bytes = 0;
    }
    require(QVCOM_EnviarComando(kReadingCommand.c_str()) == 1, "the reading's command was not acknowledged");
    long long fetched = 0;
    Clock::time_point start{};
    unsigned char chunk[1024];
    std::string text;
    while (!parser.finished()) {
        {
            std::unique_lock lock(noticed_mutex);
            require(noticed_changed.wait_for(lock, 10s, [&] { return noticed_bytes > fetched; }),
                    "no message for 10 s in the middle of an unpaced reading");
        }
        if (fetched == 0) start = Clock::now();  // the first frame is in: the printer has composed its reading
        const int n = QVCOM_ObterRetorno(chunk, sizeof chunk, 10);
        require(n > 0, "announced bytes could not be fetched");
        fetched += n;
        text.clear();
        parser.feed(std::span<const unsigned char>(chunk, static_cast<std::size_t>(n)), text);
        require(file.write(text), "the reading file cannot be written");
    }
    require(file.commit(), "the reading file cannot be committed");
    const double took = seconds_between(start, Clock::now());
    require(line.dir().read(reading_file_name(kReadingEntry)) == expected,
            "the reading file differs from the reading (library alone, unpaced)");
    const double mb = static_cast<double>(expected.size()) / 1e6;
    std::fprintf(stderr, "unpaced, library alone: %zu text bytes in %.3f s\n", expected.size(), took);
    print_row(sprint("Unpaced, library alone (fetch when told of bytes), %s reading", size_text(text_size).c_str()),
              sprint("%.1f MB/s of reading text (%.2f s)", mb / took, took), "", "");
}

}  // namespace

void measure_unpaced(bool short_run) {
    // Large enough that start-up costs do not make the whole figure.
    const std::size_t text_size = short_run ? 200'000 : 10'000'000;
    const CaptureFigures f = run_capture({B115200, 1200, text_size, false});
    const double mb = static_cast<double>(f.text_bytes) / 1e6;
    print_row(sprint("Unpaced, console capture (fetches when told of bytes), %s reading", size_text(text_size).c_str()),
              sprint("%.1f MB/s of reading text (%.2f s)", mb / f.file_s, f.file_s), "", "");
    measure_unpaced_library(text_size);
}

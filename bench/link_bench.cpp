// link_bench - what the link and the capture cost against the line and the
// pseudo-terminal they run on. Prints rows of one Markdown table on stdout
// (tools/bench.sh adds the header and the codec and send rows); details of
// each run go to stderr. Exit status 1 means a broken run (a wrong reading
// file, a send or frame that was not acknowledged, a hang caught by a
// bound); a figure that misses its target is reported, never fatal.
//
//   link_bench [--short] [answer] [capture] [unpaced] [idle]
//
// Principles of operation: every run gets a fresh emulated printer on its own
// pseudo-terminal pair and a fresh link to it (PrinterOnLine), in a private
// working directory. The printer measures on its side of the line, so the
// library and the bare floor are timed by the same clock at the same place.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_link.h"
#include "capture.h"
#include "console_io.h"
#include "emulator_internal.h"  // split_into_frames: the wire bytes of a reading
#include "menu.h"
#include "posix_io.h"
#include "qvcom.h"
#include "reading_file.h"
#include "reading_parser.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A run that did not do what it measures: the benchmark fails.
struct BrokenRun : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void require(bool condition, const std::string &what) {
    if (!condition) throw BrokenRun(what);
}

std::string format(const char *pattern, auto... values) {
    char out[256];
    std::snprintf(out, sizeof out, pattern, values...);
    return out;
}

void print_row(const std::string &what, const std::string &figure, const std::string &target,
               const std::string &met) {
    std::printf("| %s | %s | %s | %s |\n", what.c_str(), figure.c_str(), target.c_str(), met.c_str());
    std::fflush(stdout);
}

const char *yes_no(bool met) { return met ? "yes" : "**no**"; }

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A reading request as the console sends it for menu entry 1.
const std::string kReadingCommand = "*17|0001|0500|C|TXT|CPWIN";
constexpr int kReadingEntry = 1;

// The machine itself: a thread that asks to wake every millisecond and notes
// each wake-up that comes more than 5 ms late. On a virtual machine whose
// processors the host takes away now and then, such stalls hold up the line
// and the floor alike; this tells how much of a run they took. (It wakes
// 1,000 times a second on purpose: it measures scheduling, nothing else.)
class StallProbe {
public:
    StallProbe() : thread_([this] { run(); }) {}
    ~StallProbe() {
        stop_ = true;
        thread_.join();
    }
    StallProbe(const StallProbe &) = delete;
    StallProbe &operator=(const StallProbe &) = delete;

    struct Stalls {
        std::size_t count = 0;
        std::chrono::nanoseconds longest{0}, total{0};
    };
    Stalls stalls() const {
        std::lock_guard lock(mutex_);
        return stalls_;
    }

private:
    void run() {
        auto due = Clock::now();
        while (!stop_) {
            due += 1ms;
            sleep_until(due);
            const auto late = Clock::now() - due;
            if (late > 5ms) {
                std::lock_guard lock(mutex_);
                ++stalls_.count;
                stalls_.total += late;
                stalls_.longest = std::max<std::chrono::nanoseconds>(stalls_.longest, late);
                due = Clock::now();  // a stall is counted once, not caught up on
            }
        }
    }

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Stalls stalls_;
    std::thread thread_;
};

std::string stall_text(const StallProbe::Stalls &stalls) {
    using ms = std::chrono::duration<double, std::milli>;
    return format("%zu stalls over 5 ms, %.0f ms in all, the longest %.0f ms", stalls.count, ms(stalls.total).count(),
                  ms(stalls.longest).count());
}

// ---- 1. Answer time --------------------------------------------------------------

// The floor: one thread on the same kind of pseudo-terminal that answers ACK
// the moment a frame's last byte (the one after ETX) is read. No checking,
// no hand-over between threads: what the line itself costs. (ETX stands in
// a frame only before its checksum: in a body it travels escaped.)
class BareResponder {
public:
    BareResponder(const std::string &path, speed_t speed) {
        port_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        require(port_.valid(), "the floor's responder cannot open " + path);
        termios raw{};
        ::tcgetattr(port_.get(), &raw);
        ::cfmakeraw(&raw);
        ::cfsetspeed(&raw, speed);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        require(::tcsetattr(port_.get(), TCSANOW, &raw) == 0, "the floor's responder cannot set the line");
        stop_.reset(::eventfd(0, EFD_CLOEXEC));
        require(stop_.valid(), "eventfd");
        answered_.reserve(kMostAnswers);
        thread_ = std::thread([this] { run(); });
    }
    ~BareResponder() { stop(); }
    BareResponder(const BareResponder &) = delete;
    BareResponder &operator=(const BareResponder &) = delete;

    // Writes bytes of our own (a command frame) to the line.
    void send(const std::vector<std::uint8_t> &bytes) {
        require(posix_io::write_all(port_.get(), bytes.data(), bytes.size()), "the floor cannot write");
    }
    // Stops the thread; then answer_times() holds when each frame was answered.
    void stop() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        (void)posix_io::retry_on_eintr([&] { return ::write(stop_.get(), &one, sizeof one); });
        thread_.join();
    }
    const std::vector<Clock::time_point> &answer_times() const { return answered_; }

private:
    static constexpr std::size_t kMostAnswers = 1 << 16;

    void run() {
        bool checksum_due = false;
        unsigned char chunk[512];
        for (;;) {
            pollfd fds[2] = {{port_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (posix_io::retry_on_eintr([&] { return ::poll(fds, 2, -1); }) < 0 || fds[1].revents) return;
            const ssize_t got = posix_io::retry_on_eintr([&] { return ::read(port_.get(), chunk, sizeof chunk); });
            if (got <= 0) return;
            for (ssize_t i = 0; i < got; ++i) {
                if (checksum_due) {
                    const unsigned char ack = emu::ACK;
                    (void)posix_io::write_all(port_.get(), &ack, 1);
                    if (answered_.size() < kMostAnswers) answered_.push_back(Clock::now());
                    checksum_due = false;
                } else if (chunk[i] == emu::ETX) {
                    checksum_due = true;
                }
            }
        }
    }

    posix_io::UniqueFd port_, stop_;
    std::vector<Clock::time_point> answered_;  // the thread's own until it is joined
    std::thread thread_;
};

// 97 message bytes of plain text: a 100-byte frame.
std::vector<std::uint8_t> hundred_byte_frame() {
    std::vector<std::uint8_t> message(97);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>('A' + i % 26);
    auto frame = emu::encode_frame(message, false);
    require(frame.size() == 100, "the test frame is not 100 bytes");
    return frame;
}

// One frame to the library: timed to its ACK, then its message taken back and
// compared, so that the next frame meets an idle link.
std::chrono::nanoseconds library_answer(emu::Printer &printer, const std::vector<std::uint8_t> &frame) {
    const auto took = printer.time_to_answer(frame, 2000ms);
    require(took.has_value(), "the library did not answer a frame within 2 s");
    unsigned char delivered[1024];
    std::size_t have = 0;
    const std::size_t want = frame.size() - 3;
    for (int tries = 0; have < want && tries < 100; ++tries) {
        const int n = QVCOM_ObterRetorno(delivered + have, static_cast<int>(sizeof delivered - have), 10);
        if (n > 0) have += static_cast<std::size_t>(n);
    }
    require(have == want && std::memcmp(delivered, frame.data() + 1, want) == 0,
            "the library delivered other bytes than the frame carried");
    return *took;
}

std::chrono::nanoseconds floor_answer(emu::Printer &printer, const std::vector<std::uint8_t> &frame) {
    const auto took = printer.time_to_answer(frame, 2000ms);
    require(took.has_value(), "the bare responder did not answer within 2 s");
    return *took;
}

void measure_answer_time(bool short_run) {
    const std::size_t frames = short_run ? 500 : 10000;
    const std::size_t block = 500;  // the two sides take turns, so drift of the machine hits both
    const auto frame = hundred_byte_frame();

    PrinterOnLine library_line(emu::Options{.speed = B115200});
    library_line.open_link(nullptr);
    emu::Printer floor_printer(emu::Options{.speed = B115200});
    BareResponder responder(floor_printer.slave_path(), B115200);

    for (int i = 0; i < 100; ++i) {  // warm-up: caches, the scheduler's view of the threads
        library_answer(library_line.printer(), frame);
        floor_answer(floor_printer, frame);
    }
    std::vector<std::chrono::nanoseconds> library, bare;
    library.reserve(frames);
    bare.reserve(frames);
    while (library.size() < frames) {
        const std::size_t n = std::min(block, frames - library.size());
        for (std::size_t i = 0; i < n; ++i) library.push_back(library_answer(library_line.printer(), frame));
        for (std::size_t i = 0; i < n; ++i) bare.push_back(floor_answer(floor_printer, frame));
    }
    const auto answers = library_line.printer().host_answers();
    require(std::all_of(answers.begin(), answers.end(), [](std::uint8_t b) { return b == emu::ACK; }),
            "the library answered a good frame with NAK");

    const Spread lib = spread_of(library), bar = spread_of(bare);
    const double ratio = lib.p99_us / bar.p99_us;
    std::fprintf(stderr, "answer time: library p50 %.1f p99 %.1f max %.1f us; floor p50 %.1f p99 %.1f max %.1f us\n",
                 lib.p50_us, lib.p99_us, lib.max_us, bar.p50_us, bar.p99_us, bar.max_us);
    const std::string count = format("%zu", frames);
    print_row("Answer time, library: 100-byte frame to its ACK (" + count + " frames)",
              format("p50 %.0f µs, p99 %.0f µs, max %.0f µs", lib.p50_us, lib.p99_us, lib.max_us),
              "p99 < 500 µs", yes_no(lib.p99_us < 500));
    print_row("Answer time, floor: a bare thread on the same kind of pty (" + count + " frames)",
              format("p50 %.0f µs, p99 %.0f µs, max %.0f µs", bar.p50_us, bar.p99_us, bar.max_us), "", "");
    print_row("Answer time, library / floor at p99", format("%.2f×", ratio), "≤ 2×", yes_no(ratio <= 2.0));
}

// ---- 2. Capture ----------------------------------------------------------------------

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
    double efficiency() const { return ideal_s / taken_s; }
};

LineUse line_use(const std::vector<std::size_t> &sizes, const std::vector<Clock::time_point> &done, speed_t speed) {
    require(done.size() == sizes.size(), format("%zu frames done of %zu", done.size(), sizes.size()));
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
    use.taken_s = seconds_between(done.front(), done.back());
    use.beyond = spread_of(std::move(beyond));
    return use;
}

void print_line_use(const char *who, const LineUse &use) {
    std::fprintf(stderr,
                 "  %s: line %.1f %% (%.3f s for %.3f s of bytes); beyond the line per frame: "
                 "p50 %.0f us, p99 %.0f us, max %.0f us (frame %zu)\n",
                 who, 100 * use.efficiency(), use.taken_s, use.ideal_s, use.beyond.p50_us, use.beyond.p99_us,
                 use.beyond.max_us, use.worst);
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
};

// The console's own capture, driven without a terminal: no input (the
// operator never cancels), the screens go to /dev/null.
CaptureFigures run_capture(const CaptureCase &c) {
    PrinterOnLine line(emu::Options{.speed = c.speed, .paced = c.paced});
    emu::Printer &printer = line.printer();
    const emu::ReadingOptions reading = reading_options(c);
    printer.enable_readings(reading);
    line.open_link(timed_callback);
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
    CaptureLimits limits;
    limits.before_report = 0ms;
    // A stop-and-wait printer never pauses longer than its own answer
    // timeout; a longer silence is a broken run, not a slow one.
    limits.silence_after_ack = 15000ms;
    limits.silence_unacknowledged = 5000ms;

    notices = 0;
    const CaptureResult result = capture_reading(con, kReadingEntry, kReadingCommand, flag, link, limits);
    const auto done = Clock::now();

    require(printer.wait_reading_done(5000ms), "the printer is still streaming after the capture ended");
    const emu::ReadingReport report = printer.reading_reports().back();
    require(command_sent == 1, "the reading's command was not acknowledged");
    require(result.end == CaptureEnd::completed, "the capture did not complete");
    require(report.completed, "the printer gave the reading up (" + report.ended_by + ")");
    const std::string file = line.dir().read(reading_file_name(kReadingEntry));
    require(file == expected, format("the reading file differs from the reading (%zu bytes, expected %zu)",
                                     file.size(), expected.size()));

    std::vector<Clock::time_point> delivered;
    for (std::size_t i = 0; i < notices.load(std::memory_order_acquire); ++i)
        delivered.push_back(Clock::time_point(Clock::duration(notice_times[i])));
    CaptureFigures figures;
    figures.line = line_use(sizes, delivered, c.speed);
    figures.file_s = seconds_between(delivered.front(), done);
    figures.text_bytes = file.size();
    for (std::size_t size : sizes) figures.wire_bytes += size;
    std::fprintf(stderr,
                 "capture at %u bit/s%s, %zu-byte frames: %zu text bytes in %zu frames, %zu bytes on the wire; "
                 "sends %zu, NAKs %zu, unanswered %zu; file complete %.3f s after the last frame\n",
                 emu::bits_per_second(c.speed), c.paced ? "" : " (unpaced)", c.frame_size, figures.text_bytes,
                 sizes.size(), figures.wire_bytes, report.sends, report.naks, report.timeouts,
                 seconds_between(delivered.back(), done));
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
    return bytes >= 1'000'000 ? format("%zu MB", bytes / 1'000'000) : format("%zu KB", bytes / 1000);
}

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
    for (const CaptureCase &c : cases) {
        const CaptureFigures f = run_capture(c);
        const LineUse floor = run_floor_capture(c);
        std::fprintf(stderr, "  machine so far: %s\n", stall_text(probe.stalls()).c_str());
        const double to_file = f.line.ideal_s / f.file_s;
        const bool judged = c.speed == B115200 && c.frame_size == 256;
        print_row(format("Capture at %u bit/s, %zu-byte frames, %s reading: share of the line's ideal time",
                         emu::bits_per_second(c.speed), c.frame_size, size_text(c.text_size).c_str()),
                  format("to file %.1f %% (%.1f s for %.1f s of bytes); line %.1f %%, floor %.1f %%", 100 * to_file,
                         f.file_s, f.line.ideal_s, 100 * f.line.efficiency(), 100 * floor.efficiency()),
                  judged ? "≥ 97 %" : "", judged ? yes_no(to_file >= 0.97) : "");
    }
    print_row(format("Machine during the capture runs (%.0f s): a thread waking every 1 ms",
                     seconds_between(start, Clock::now())),
              stall_text(probe.stalls()), "", "");
}

// ---- 3. Unpaced ------------------------------------------------------------------------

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
    print_row(format("Unpaced, library alone (fetch when told of bytes), %s reading", size_text(text_size).c_str()),
              format("%.1f MB/s of reading text (%.2f s)", mb / took, took), "", "");
}

void measure_unpaced(bool short_run) {
    // Large enough that the console's first one-second wait (while the
    // library's pipes fill) does not make the whole figure.
    const std::size_t text_size = short_run ? 200'000 : 10'000'000;
    const CaptureFigures f = run_capture({B115200, 1200, text_size, false});
    const double mb = static_cast<double>(f.text_bytes) / 1e6;
    print_row(format("Unpaced, console capture (fetches once a second), %s reading", size_text(text_size).c_str()),
              format("%.1f MB/s of reading text (%.2f s)", mb / f.file_s, f.file_s), "", "");
    measure_unpaced_library(text_size);
}

// ---- 4. Idle cost ------------------------------------------------------------------------

struct ThreadCounters {
    long switches = 0;        // voluntary + involuntary context switches
    long long run_ns = 0;     // time on a CPU
};

std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

ThreadCounters counters_of(const std::string &tid) {
    ThreadCounters counters;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string key;
    long value;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            status >> value;
            counters.switches += value;
        }
    }
    std::ifstream schedstat("/proc/self/task/" + tid + "/schedstat");
    schedstat >> counters.run_ns;
    return counters;
}

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void measure_idle(bool short_run) {
    const auto quiet = short_run ? 2s : 10s;
    PrinterOnLine line(emu::Options{.speed = B115200});
    const std::set<std::string> before_link = thread_ids();
    line.open_link(callback);
    sleep_for(100ms);  // the threads reach their first wait
    std::vector<std::string> library_threads;
    for (const std::string &tid : thread_ids())
        if (!before_link.count(tid)) library_threads.push_back(tid);
    require(!library_threads.empty(), "the link started no thread");

    std::map<std::string, ThreadCounters> start;
    for (const std::string &tid : library_threads) start[tid] = counters_of(tid);
    const double cpu_start = process_cpu_seconds();
    sleep_for(quiet);
    const double cpu = process_cpu_seconds() - cpu_start;

    long wakeups = 0;
    long long run_ns = 0;
    for (const std::string &tid : library_threads) {
        const ThreadCounters end = counters_of(tid);
        wakeups += end.switches - start[tid].switches;
        run_ns += end.run_ns - start[tid].run_ns;
        std::fprintf(stderr, "idle: library thread %s: %ld context switches, %lld ns on a CPU\n", tid.c_str(),
                     end.switches - start[tid].switches, end.run_ns - start[tid].run_ns);
    }
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
    print_row(format("Idle link, %lld s on a quiet line: CPU time of the whole process", seconds),
              format("%.3f s (library threads: %.3f ms)", cpu, static_cast<double>(run_ns) / 1e6), "", "");
    print_row(format("Idle link, %lld s: wake-ups of the library's %zu threads", seconds, library_threads.size()),
              format("%ld", wakeups), "0 (no periodic wake-ups)", yes_no(wakeups == 0));
}

}  // namespace

int main(int argc, char **argv) {
    bool short_run = false;
    std::set<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--short") {
            short_run = true;
        } else if (arg == "answer" || arg == "capture" || arg == "unpaced" || arg == "idle") {
            parts.insert(arg);
        } else {
            std::fprintf(stderr, "usage: link_bench [--short] [answer] [capture] [unpaced] [idle]\n");
            return 2;
        }
    }
    auto wanted = [&](const char *part) { return parts.empty() || parts.count(part) != 0; };
    try {
        if (wanted("answer")) measure_answer_time(short_run);
        if (wanted("capture")) measure_capture(short_run);
        if (wanted("unpaced")) measure_unpaced(short_run);
        if (wanted("idle")) measure_idle(short_run);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "link_bench: broken run: %s\n", error.what());
        return 1;
    }
    return 0;
}

#include "fault_run.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "menu/menu.h"
#include "ostrine.h"
#include "qvcom.h"
#include "temp_dir.h"

namespace faults {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Added to every bound: a loaded machine (sanitizers, a shared CI runner)
// stretches each step, and the bounds must hold there too.
constexpr auto kLoadAllowance = 20s;
// How long the operator looks at a stalled screen before cancelling.
constexpr auto kOperatorPatience = 300ms;

std::chrono::nanoseconds process_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::optional<std::string> read_file(const std::filesystem::path &path) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::string bytes;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
    return bytes;
}

void write_file(const std::string &name, const std::string &bytes) {
    FILE *f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// Ends the process if the capture does not return in time: a hung capture
// must fail the test with a message, not stall the suite. The limit is the
// run's own bound; once the printer has stopped, the capture's own limits
// tighten it, so a real hang shows soon even in a long round.
class Watchdog {
public:
    explicit Watchdog(const RunBounds &bounds)
        : deadline_(Clock::now() + bounds.whole),
          reason_("the capture did not return within " + seconds(bounds.whole) +
                  ", the longest this run can take (hang)"),
          thread_([this] { watch(); }) {}
    ~Watchdog() {
        capture_returned();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void capture_returned() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        changed_.notify_all();
    }

    // The printer has stopped sending: the capture has `left` to return.
    void printer_stopped(std::chrono::milliseconds left) {
        {
            std::lock_guard lock(mu_);
            const Clock::time_point sooner = Clock::now() + left;
            if (sooner >= deadline_) return;
            deadline_ = sooner;
            reason_ = "the capture did not return within " + seconds(left) +
                      " after the printer stopped sending (hang)";
        }
        changed_.notify_all();
    }

private:
    static std::string seconds(std::chrono::milliseconds span) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
    }
    void watch() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (done_) return;
            const Clock::time_point deadline = deadline_;
            if (Clock::now() >= deadline) break;
            changed_.wait_until(lock, deadline);
        }
        std::fprintf(stderr, "FATAL: %s\n", reason_.c_str());
        std::abort();
    }

    std::mutex mu_;
    std::condition_variable changed_;
    bool done_ = false;
    Clock::time_point deadline_;
    std::string reason_;
    std::thread thread_;
};

// The operator's terminal: nothing typed during the capture, ENTER at the
// completion screen; or, when cancelling, a pipe into which "C" + ENTER is
// typed once the printer has gone quiet.
class Operator {
public:
    explicit Operator(bool cancels) {
        if (cancels) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) == 0) {
                in_ = ::fdopen(ends[0], "r");
                typing_end_ = ends[1];
            }
        } else {
            // A stream without a descriptor: the capture sees nothing typed.
            in_ = ::fmemopen(const_cast<char *>(kEnter), 1, "r");
        }
        out_ = ::open_memstream(&screen_, &screen_size_);
        console_.in = in_;
        console_.out = out_;
        console_.invalid_answer_pause = 0ms;
    }
    ~Operator() {
        type_cancel();
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        std::free(screen_);
    }
    Operator(const Operator &) = delete;
    Operator &operator=(const Operator &) = delete;

    bool ready() const { return in_ != nullptr && out_ != nullptr; }
    Console &console() { return console_; }
    // Types "C" + ENTER and then leaves the keyboard (end of input).
    void type_cancel() {
        if (typing_end_ < 0) return;
        (void)!::write(typing_end_, "C\n", 2);
        ::close(typing_end_);
        typing_end_ = -1;
    }
    std::string screen() {
        std::fflush(out_);
        return std::string(screen_, screen_size_);
    }

private:
    static constexpr char kEnter[] = "\n";
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
    int typing_end_ = -1;
    char *screen_ = nullptr;
    std::size_t screen_size_ = 0;
    Console console_;
};

// The host's stops: the tap arms one when its frame is complete, and the
// link's receive thread, in its read seam, sleeps it out before reading.
class HostStops {
public:
    HostStops(LineTap &tap, const std::vector<HostStall> &stalls, std::chrono::milliseconds printer_waits)
        : tap_(tap), stalls_(stalls) {
        if (stalls_.empty()) return;
        armed_.store(0);
        printer_waits_.store(printer_waits.count());
        qvcom_seam::port_read_hook = wait_out;
        tap_.set_frame_listener([this](std::size_t) {
            // Copies that come while the host is stopped are not counted, so
            // stops never pile up on one another.
            if (armed_.load() != 0 || stopped_.load()) return;
            if (next_ < stalls_.size() && counted_ >= stalls_[next_].at_frame)
                armed_.store(stalls_[next_++].for_.count());
            ++counted_;
        });
    }
    ~HostStops() {
        if (stalls_.empty()) return;
        tap_.set_frame_listener(nullptr);
        qvcom_seam::port_read_hook = nullptr;
    }
    HostStops(const HostStops &) = delete;
    HostStops &operator=(const HostStops &) = delete;

private:
    static int waiting_in(int port) {
        int queued = -1;
        ::ioctl(port, TIOCINQ, &queued);
        return queued;
    }
    // The stop, then on until the next copy reaches the port: the host comes
    // back far from the printer's next send. An answer that crosses a send
    // on the line is the one case no receiver can tell apart (a copy, or the
    // same text sent anew?), so the soak does not play dice with it.
    static void wait_out(int port) {
        if (armed_.load() <= 0) return;
        stopped_.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(armed_.exchange(0)));
        const int before = waiting_in(port);
        const auto until = Clock::now() + 2 * std::chrono::milliseconds(printer_waits_.load());
        while (waiting_in(port) == before && Clock::now() < until) std::this_thread::sleep_for(1ms);
        stopped_.store(false);
    }
    static inline std::atomic<long long> armed_{0};
    static inline std::atomic<bool> stopped_{false};
    static inline std::atomic<long long> printer_waits_{0};
    LineTap &tap_;
    const std::vector<HostStall> stalls_;
    std::size_t next_ = 0;     // relay thread only
    std::size_t counted_ = 0;  // relay thread only
};

// Offset of the first byte where two streams differ (the shorter one's
// length when one begins the other).
std::size_t first_difference(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) {
    const std::size_t n = std::min(a.size(), b.size());
    const auto end = a.begin() + static_cast<std::ptrdiff_t>(n);
    return static_cast<std::size_t>(std::mismatch(a.begin(), end, b.begin()).first - a.begin());
}

}  // namespace

RunSetup fast_setup() {
    RunSetup setup;
    setup.reading.text_size = 4000;
    setup.reading.answer_timeout = 500ms;
    setup.limits.cycle = 50ms;
    setup.limits.silence_after_ack = 3s;
    setup.limits.silence_unacknowledged = 800ms;
    setup.limits.before_report = 0ms;
    return setup;
}

RunBounds run_bounds(const RunSetup &setup, std::size_t stream_size) {
    using std::chrono::milliseconds;
    const emu::ReadingOptions &r = setup.reading;
    const emu::Faults &f = r.faults;

    // The command: every send waits out the library's whole answer window
    // (the real one is 5 s), and a late ACK may come after all of them.
    const milliseconds window = setup.answer_window.count() > 0 ? setup.answer_window : milliseconds(5000);
    const milliseconds command = 3 * window;

    // The reading: each frame sent max_sends times, each send unanswered for
    // the printer's whole answer wait; a trickled send takes one interval a
    // byte of the longest frame. A frame holds frame_size message bytes, or
    // fewer when escaping would outgrow the frame (never fewer than 598).
    const std::size_t per_frame = std::clamp<std::size_t>(r.frame_size, 1, 598);
    const std::size_t frames = (stream_size + per_frame - 1) / per_frame;
    const milliseconds trickled = f.trickle_rate > 0 ? f.trickle_interval * 1201 : milliseconds(0);
    milliseconds reading = r.start_delay + frames * static_cast<std::size_t>(r.max_sends) * (r.answer_timeout + trickled);
    if (f.silence_at_frame && f.silence_for != emu::kForever) reading += f.silence_for;
    for (const HostStall &stall : setup.host_stalls) reading += stall.for_ + 2 * r.answer_timeout;

    // After the printer stops: the capture notices silence, a cancel or the
    // end marker within its own limits.
    const milliseconds ending = std::max(setup.limits.silence_after_ack, setup.limits.silence_unacknowledged) +
                                setup.limits.cycle + setup.limits.before_report + kOperatorPatience;

    RunBounds bounds;
    bounds.after_printer = 2 * (command + ending) + kLoadAllowance;
    bounds.whole = 2 * (command + reading + ending) + kLoadAllowance;
    return bounds;
}

RunResult run_capture(const RunSetup &setup) {
    RunResult run;
    TempDir dir;
    const std::string file_name = reading_file_name(setup.entry);
    write_file(file_name, kPreviousReading);

    emu::Printer printer;
    printer.enable_readings(setup.reading);
    if (!setup.command_answers.empty()) printer.script_answers(setup.command_answers);
    LineTap tap(printer.slave_path(), printer.speed());
    HostStops stops(tap, setup.host_stalls, setup.reading.answer_timeout);
    write_file("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n");
    write_file("ports.ini", tap.host_path() + "\n");
    run.expected_text = printer.expected_reading(setup.command);
    run.intended = printer.reading_stream(setup.command);
    run.bounds = run_bounds(setup, run.intended.size());

    qvcom_seam::set_answer_window(setup.answer_window);
    flag.store(0);
    if (QVCOM_ConfigurarInterface(callback) != 1) {
        qvcom_seam::set_answer_window(0ms);
        ADD_FAILURE() << "the link did not start: reason " << QVCOM_ObterUltimoErro();
        return run;
    }

    Operator person(setup.operator_cancels);
    if (!person.ready()) {
        QVCOM_DestruirInterface();
        qvcom_seam::set_answer_window(0ms);
        ADD_FAILURE() << "no operator streams";
        return run;
    }

    // The moment the printer stops sending: when its reading has ended (or,
    // when it refuses the command, at once). From then on the line is dead.
    std::mutex stall_mu;
    Clock::time_point stall_wall = Clock::now();
    std::chrono::nanoseconds stall_cpu = process_cpu_time();
    Watchdog watchdog(run.bounds);
    std::thread observer([&] {
        if (!setup.command_refused && !printer.wait_reading_done(run.bounds.whole)) return;
        {
            std::lock_guard lock(stall_mu);
            stall_wall = Clock::now();
            stall_cpu = process_cpu_time();
        }
        watchdog.printer_stopped(run.bounds.after_printer);
        if (setup.operator_cancels) {
            std::this_thread::sleep_for(kOperatorPatience);
            person.type_cancel();
        }
    });

    const Clock::time_point start = Clock::now();
    run.capture = capture_reading(person.console(), setup.entry, setup.command, flag, library_link(), setup.limits);
    watchdog.capture_returned();
    const Clock::time_point end = Clock::now();
    const std::chrono::nanoseconds end_cpu = process_cpu_time();
    observer.join();
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
    {
        std::lock_guard lock(stall_mu);
        if (stall_wall < end) {
            run.dead_wall = std::chrono::duration_cast<std::chrono::milliseconds>(end - stall_wall);
            run.dead_cpu = std::chrono::duration_cast<std::chrono::milliseconds>(end_cpu - stall_cpu);
        }
    }

    // Every frame the link was given has had its answer before the tap's
    // record is taken; then the link goes.
    tap.wait_answered(2s);
    QVCOM_DestruirInterface();
    qvcom_seam::set_answer_window(0ms);

    run.screen = person.screen();
    run.reading_file = read_file(dir.path() / file_name);
    run.partial_file = read_file(dir.path() / partial_file_name(setup.entry));
    run.reports = printer.reading_reports();
    run.command_sends = printer.host_frames().size();
    run.tap = tap.record();
    run.judgement = judge(run.tap, run.intended);
    return run;
}

namespace {

// A switch, not a table: an end added later cannot index past its names.
const char *end_name(CaptureEnd end) {
    switch (end) {
    case CaptureEnd::completed: return "completed";
    case CaptureEnd::cancelled: return "cancelled";
    case CaptureEnd::silence: return "silence";
    case CaptureEnd::line_down: return "line_down";
    case CaptureEnd::refused: return "refused";
    case CaptureEnd::file_error: return "file_error";
    case CaptureEnd::link_unavailable: return "link_unavailable";
    case CaptureEnd::gave_up_waiting: return "gave_up_waiting";
    case CaptureEnd::stopped: return "stopped";
    case CaptureEnd::stopped_before_send: return "stopped_before_send";
    case CaptureEnd::other_printer: return "other_printer";
    }
    return "?";
}

}  // namespace

std::string describe(const RunResult &run) {
    std::ostringstream out;
    out << "capture ended: " << end_name(run.capture.end) << " after " << run.took.count() << " ms\n";
    for (const auto &r : run.reports)
        out << "printer: frames " << r.frames << ", acked " << r.frames_acked << ", sends " << r.sends << ", naks "
            << r.naks << ", timeouts " << r.timeouts << ", completed " << r.completed << ", ended by '"
            << r.ended_by << "'\n";
    const TapRecord &t = run.tap;
    out << "wire: frames " << t.frames.size() << ", dropped (ACK/NAK inside) " << t.dropped_by_control
        << ", dropped (oversize) " << t.dropped_oversize << ", lone NAK " << t.lone_naks << ", lone ACK "
        << t.lone_acks << ", noise bytes " << t.noise_bytes << ", slow bytes " << t.slow_bytes << ", longest quiet "
        << t.longest_quiet.count() << " ms, hung up " << t.printer_hung_up << ", copies covered by ACK "
        << t.covered_after_ack << " / by NAK " << t.covered_after_nak << "\n";
    const Judgement &j = run.judgement;
    out << "judged: acked " << j.acked << ", naked " << j.naked << ", unanswered " << j.unanswered
        << ", damaged but accepted " << j.damaged_accepted << ", duplicated " << j.duplicated << ", skipped "
        << j.skipped << ", answered out of step " << j.out_of_step << ", slowest answer "
        << j.slowest_answer.count() << " us, delivered " << j.delivered.size() << " of " << run.intended.size()
        << " bytes\n";
    out << "dead line: " << run.dead_wall.count() << " ms wall, " << run.dead_cpu.count() << " ms CPU\n";
    return out.str();
}

void check_invariants(const RunSetup &setup, const RunResult &run, Expect expect, bool forgery_possible) {
    SCOPED_TRACE(describe(run));
    const std::string name = reading_file_name(setup.entry);
    const std::string partial = partial_file_name(setup.entry);
    const Judgement &j = run.judgement;

    // The link answered every frame as the check of the wire format says,
    // and nothing it was given went unanswered.
    for (const std::string &wrong : j.wrong_answers) ADD_FAILURE() << "the link " << wrong;
    EXPECT_EQ(j.unanswered, 0u);
    EXPECT_LE(run.reports.size(), 1u) << "the printer was asked for the reading more than once";
    EXPECT_EQ(run.tap.stray_answers, 0u) << "the link answered frames it was never sent";
    // ... and answered in time, unless the host was stopped on purpose: a
    // late answer makes the printer send the frame again.
    if (setup.host_stalls.empty()) {
        EXPECT_LT(j.slowest_answer.count(),
                  std::chrono::duration_cast<std::chrono::microseconds>(setup.reading.answer_timeout / 2).count())
            << "the link's slowest answer, in microseconds";
    }

    // How it ended, and that the screen says so.
    switch (expect) {
    case Expect::completes: EXPECT_EQ(run.capture.end, CaptureEnd::completed); break;
    case Expect::ends_by_itself: EXPECT_EQ(run.capture.end, CaptureEnd::silence); break;
    case Expect::cancelled: EXPECT_EQ(run.capture.end, CaptureEnd::cancelled); break;
    case Expect::line_drops: EXPECT_EQ(run.capture.end, CaptureEnd::line_down); break;
    case Expect::refused: EXPECT_EQ(run.capture.end, CaptureEnd::refused); break;
    case Expect::completes_or_ends:
        EXPECT_TRUE(run.capture.end == CaptureEnd::completed || run.capture.end == CaptureEnd::silence ||
                    run.capture.end == CaptureEnd::line_down || run.capture.end == CaptureEnd::refused ||
                    (setup.operator_cancels && run.capture.end == CaptureEnd::cancelled));
        break;
    }
    const auto said = [&](const std::string &text) { return run.screen.find(text) != std::string::npos; };
    // What the capture stored is exactly the reading text of what the link
    // delivered; the previous reading survives every capture that did not
    // complete, and an empty text leaves no partial file.
    const std::string delivered_text = reference_text(j.delivered);
    switch (run.capture.end) {
    case CaptureEnd::completed:
        EXPECT_TRUE(said("\n\n\n\tImpressao concluida!\n\tA leitura foi gravada no arquivo " + name));
        break;
    case CaptureEnd::silence:
    case CaptureEnd::cancelled:
    case CaptureEnd::line_down:
        EXPECT_TRUE(said(run.capture.end == CaptureEnd::silence ? "\n\n\n\tLeitura interrompida: o ECF nao enviou nada em "
                         : run.capture.end == CaptureEnd::line_down
                             ? "\n\n\n\tLeitura interrompida: a conexao com o ECF caiu"
                             : "\n\n\n\tLeitura cancelada pelo operador."));
        // No partial file was there before, and an empty text makes none:
        // the screen speaks of no file.
        EXPECT_TRUE(said(delivered_text.empty() ? "\n\tNenhum texto da leitura foi recebido.\n"
                                                : " foi gravado\n\tno arquivo " + partial));
        EXPECT_TRUE(said("\n\tO arquivo " + name + " nao foi alterado."));
        break;
    case CaptureEnd::refused:
        // Three NAKs for the command: the capture ends at once, nothing taken.
        EXPECT_TRUE(said("\n\n\n\tLeitura nao realizada: o ECF recusou o comando"));
        EXPECT_TRUE(delivered_text.empty());
        EXPECT_TRUE(said("\n\tO arquivo " + name + " nao foi alterado."));
        break;
    case CaptureEnd::file_error: ADD_FAILURE() << "file error in a private directory"; break;
    case CaptureEnd::link_unavailable:
    case CaptureEnd::stopped: ADD_FAILURE() << "no stop is requested in a fault run"; break;
    case CaptureEnd::gave_up_waiting:
    case CaptureEnd::stopped_before_send: ADD_FAILURE() << "the command was not sent"; break;
    case CaptureEnd::other_printer: ADD_FAILURE() << "a reading of the menu is never set aside"; break;
    }

    if (run.capture.end == CaptureEnd::completed) {
        ASSERT_TRUE(run.reading_file.has_value());
        EXPECT_TRUE(*run.reading_file == delivered_text) << "the reading file is not the text the link delivered";
        EXPECT_FALSE(run.partial_file.has_value());
    } else if (delivered_text.empty()) {
        EXPECT_EQ(run.reading_file, std::optional<std::string>(kPreviousReading));
        EXPECT_FALSE(run.partial_file.has_value());
    } else {
        EXPECT_EQ(run.reading_file, std::optional<std::string>(kPreviousReading));
        ASSERT_TRUE(run.partial_file.has_value());
        EXPECT_TRUE(*run.partial_file == delivered_text) << "the partial file is not the text the link delivered";
    }

    // A dead line costs no CPU: every thread blocks (a busy loop would take a
    // whole core).
    if (run.capture.end != CaptureEnd::completed && run.dead_wall >= 500ms) {
        EXPECT_LT(run.dead_cpu.count() * 4, run.dead_wall.count()) << "CPU milliseconds while the line was dead";
    }

    // End to end. A one-byte sum passes about one damaged frame in 256 when
    // the damage moved a frame's bounds (a byte turned into or out of ETX,
    // noise that holds STX .. ETX) or when two flips cancel out; and noise
    // that forms a frame draws an answer that the printer may take for its
    // own, so it can send a frame twice or skip one. Neither can be seen at
    // this layer. Only the tap's proof of such a frame lifts the byte-for-
    // byte invariant, and only for faults that can make one.
    if (j.damaged_accepted > 0 || j.out_of_step > 0) {
        EXPECT_TRUE(forgery_possible) << "frames the printer never sent, on a line that cannot make them";
        testing::Test::RecordProperty("damaged_frames_accepted", static_cast<int>(j.damaged_accepted));
        testing::Test::RecordProperty("frames_answered_out_of_step", static_cast<int>(j.out_of_step));
        if (j.damaged_accepted > 0 || j.duplicated > 0 || j.skipped > 0) return;
    }
    EXPECT_EQ(j.duplicated, 0u) << "a frame was delivered twice";
    EXPECT_EQ(j.skipped, 0u) << "a frame of the printer was lost";
    const bool printer_completed = !run.reports.empty() && run.reports.back().completed;
    if (run.capture.end == CaptureEnd::completed) {
        EXPECT_TRUE(run.reading_file == std::optional<std::string>(run.expected_text))
            << "the reading file differs from the text the printer sent";
        EXPECT_TRUE(j.delivered == run.intended)
            << "delivered " << j.delivered.size() << " bytes, first difference at "
            << first_difference(j.delivered, run.intended);
    } else {
        EXPECT_FALSE(printer_completed) << "the printer had every frame acknowledged, yet the capture did not complete";
        EXPECT_TRUE(j.delivered.size() <= run.intended.size() &&
                    std::equal(j.delivered.begin(), j.delivered.end(), run.intended.begin()))
            << "what was delivered is not the start of the printer's reading; first difference at "
            << first_difference(j.delivered, run.intended);
    }
}

}  // namespace faults

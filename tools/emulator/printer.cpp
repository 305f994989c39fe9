// printer.cpp - the emulated printer on its pty pair.
//
// Principles of operation: the worker thread is the only reader of the master.
// It blocks in poll() on the master, a wake eventfd (hang-up requests) and a
// stop eventfd, cuts host frames out of the bytes, records everything under
// `mu`, answers each frame (late answers wait in a small schedule that sets the
// poll timeout) and queues reading requests. The streamer thread takes those
// requests and sends each reading stop-and-wait. Writers (worker answers,
// streamer frames, test threads) take `write_mu` one at a time; `fd_guard`
// keeps the master open while anyone uses it, so hangup() can close it.
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "emulator_internal.h"

namespace emu {

using detail::Fd;
using detail::retry_eintr;
using detail::Rng;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock of the pacing sleeps

namespace {

// The fixed bytes sent for Answer::Garbage; for AckAfterGarbage, ACK is appended to a copy of
// them.
constexpr std::uint8_t kGarbage[] = {0x7F, 0xFF, 0x55, 0xAA, 0x41, 0x00, 0x3F};

// Adds 1 to the eventfd counter, which keeps the descriptor readable until it is drained, so
// several signals before a drain count as one wake-up.
void signal_event(int fd) {
    const std::uint64_t one = 1;
    retry_eintr([&] { return ::write(fd, &one, sizeof one); });
}

// One read resets the counter to zero. The descriptor is non-blocking, so reading an unsignalled
// one returns EAGAIN instead of blocking.
void drain_event(int fd) {
    std::uint64_t value;
    retry_eintr([&] { return ::read(fd, &value, sizeof value); });
}

// A failure here throws out of the Impl constructor, so Printer construction fails as a whole.
Fd make_eventfd() {
    Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

// Splits the nanosecond count since the epoch into whole seconds and a remainder, e.g.
// 1,500,000,000 ns gives {1, 500000000}.
timespec to_timespec(Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Absolute sleep: a late wake-up does not push the following bytes later.
void sleep_until(Clock::time_point t) {
    const timespec ts = to_timespec(t);
    // clock_nanosleep returns the error number instead of setting errno. An interruption simply
    // retries against the same absolute deadline.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// These are the answers that end in an ACK. handle_frame turns them into Nak for a frame that does
// not decode, and only they can start a reading.
bool acknowledges(Answer a) {
    return a == Answer::Ack || a == Answer::AckAfterGarbage || a == Answer::AckLate;
}

}  // namespace

// Shared by the worker, the streamer and the calling threads. mu guards the records, the script,
// the schedule and the reading queue; write_mu orders writers; fd_guard guards the lifetime of the
// master. The locking order is write_mu, then fd_guard, then mu.
struct Printer::Impl {
    explicit Impl(Options opts);
    ~Impl();

    // ---- worker ----
    void worker_loop();
    bool read_master();
    void take_bytes(const std::uint8_t *bytes, std::size_t n, bool at_our_speed);
    void take_byte(std::uint8_t b);
    void handle_frame(std::vector<std::uint8_t> frame);
    void run_due_schedule();
    int poll_timeout_ms();

    // ---- writing ----
    struct WriteMode {
        bool paced = false;
        std::chrono::milliseconds trickle{0};
    };
    bool write_line(std::span<const std::uint8_t> bytes, WriteMode mode);
    bool write_all(std::span<const std::uint8_t> bytes);
    bool write_paced(std::span<const std::uint8_t> bytes);
    bool write_trickled(std::span<const std::uint8_t> bytes, std::chrono::milliseconds interval);
    bool speeds_match_locked(termios *seen = nullptr);
    // True once destruction has begun or after a hang-up. Neither flag is ever cleared, so a
    // halted Printer stays halted.
    bool halted() const { return stopping.load() || hung.load(); }
    bool pause_for(std::chrono::milliseconds d);  // false when stopped meanwhile

    // ---- host answers to our frames ----
    std::size_t answer_count() const;
    std::optional<std::pair<std::uint8_t, Clock::time_point>> await_answer(std::size_t index,
                                                                           std::chrono::milliseconds timeout);
    struct ExchangeResult {
        Outcome outcome = Outcome::Unanswered;
        std::size_t sends = 0, naks = 0, timeouts = 0;
    };

    // ---- readings ----
    void streamer_loop();
    ReadingReport run_reading(const std::string &command, const ReadingOptions &opts);
    void send_noise(Rng &rng, const Faults &f);

    void do_hangup();

    Options options;
    // Atomic because set_speed may run on any thread while the worker and the writers compare it
    // with the slave's termios speed.
    std::atomic<speed_t> speed;
    // stop_fd ends the worker loop, wake_fd wakes the worker to release the master for a hang-up,
    // and halt_fd makes a writer blocked in write_all give up.
    Fd master, slave_keep, stop_fd, wake_fd, halt_fd;
    std::string slave_path;
    std::atomic<bool> stopping{false}, hung{false};

    mutable std::mutex mu;
    // A single condition variable serves every wait in the class, so each change of state notifies
    // all waiters and each waiter rechecks its own predicate.
    mutable std::condition_variable changed;
    // Records since the last clear_records().
    std::vector<std::vector<std::uint8_t>> frames, messages;
    std::vector<std::string> commands;
    // answers holds only lone ACK/NAK bytes seen between frames; raw holds every byte read, even
    // at a mismatched speed.
    std::vector<std::uint8_t> answers, raw;
    // Every lone answer ever seen, with its arrival, for stop-and-wait.
    std::vector<std::pair<std::uint8_t, Clock::time_point>> answer_log;
    Answer default_answer = Answer::Ack;
    // One entry is consumed per host frame; default_answer applies once the script is empty.
    std::deque<Answer> script;
    std::function<void(const std::string &)> on_command;
    // Kept up to date on each speed check, so slave_settings can still answer after a hang-up has
    // closed the master.
    termios last_settings{};
    struct Scheduled {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
        std::string reading;  // a reading to start once the bytes are out
        ReadingOptions reading_options;
    };
    // Holds late answers that have not yet been written; the earliest due time sets the worker's
    // poll timeout.
    std::vector<Scheduled> schedule;
    // Empty unless enable_readings was called. It is copied when a frame is handled, so a later
    // change does not affect a reading that is already queued.
    std::optional<ReadingOptions> readings;
    std::deque<std::pair<std::string, ReadingOptions>> reading_queue;
    std::size_t readings_requested = 0, readings_finished = 0;
    std::vector<ReadingReport> reports;
    // hang_requested is set by do_hangup, master_released by the worker once it has stopped using
    // the master, and worker_exited after its loop ends. do_hangup waits on the last two.
    bool hang_requested = false, master_released = false, worker_exited = false;

    std::mutex write_mu;
    Clock::time_point line_free_at{};  // under write_mu: end of the last paced write
    mutable std::shared_mutex fd_guard;  // shared while the master is used, exclusive to close it

    // Worker-only parser state.
    enum class State { Idle, InFrame, ChecksumDue } state = State::Idle;
    // Touched only by the worker thread, so it needs no lock.
    std::vector<std::uint8_t> partial;
    bool master_dead = false;

    std::thread worker, streamer;
};

// The threads start only after every descriptor exists, since both threads use them at once.
Printer::Impl::Impl(Options opts) : options(opts), speed(opts.speed) {
    int m = -1, s = -1;
    char name[64] = {};
    if (::openpty(&m, &s, name, nullptr, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    master = Fd(m);
    // Our own slave descriptor stays open for the printer's life (never read):
    // with it the master never hangs up while the host has the slave closed.
    slave_keep = Fd(s);
    slave_path = name;
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    ::tcgetattr(m, &last_settings);
    stop_fd = make_eventfd();
    wake_fd = make_eventfd();
    halt_fd = make_eventfd();
    worker = std::thread([this] { worker_loop(); });
    try {
        // If this thread cannot start, the worker is stopped and joined before rethrowing, because
        // destroying a joinable std::thread terminates the program.
        streamer = std::thread([this] { streamer_loop(); });
    } catch (...) {
        stopping = true;
        signal_event(stop_fd.get());
        worker.join();
        throw;
    }
}

Printer::Impl::~Impl() {
    {
        std::lock_guard lock(mu);
        // stopping is set under mu so the streamer cannot check its wait predicate between the
        // store and the notify and miss the wake-up.
        stopping = true;
    }
    signal_event(stop_fd.get());
    // halt_fd frees any writer blocked in write_all, and notify_all frees streamer waits,
    // pause_for and await_answer.
    signal_event(halt_fd.get());
    changed.notify_all();
    streamer.join();
    worker.join();
}

// ---- worker --------------------------------------------------------------------

void Printer::Impl::worker_loop() {
    for (;;) {
        // Once the master is dead or released, it is left out of poll, so a failed or closed
        // descriptor cannot make the loop spin.
        const bool use_master = !master_dead && !master_released;
        pollfd fds[3] = {{stop_fd.get(), POLLIN, 0},
                         {wake_fd.get(), POLLIN, 0},
                         {use_master ? master.get() : -1, POLLIN, 0}};
        // The timeout is recomputed on each pass, so an AckLate scheduled during the pass shortens
        // the next wait.
        const int timeout = poll_timeout_ms();
        if (retry_eintr([&] { return ::poll(fds, 3, timeout); }) < 0) break;
        // A stop request wins over anything else that became ready in the same pass.
        if (fds[0].revents) break;
        if (fds[1].revents) {
            drain_event(wake_fd.get());
            std::lock_guard lock(mu);
            // The worker confirms the release only here, outside poll and read. do_hangup waits
            // for this before closing, so the worker never uses a closed descriptor number.
            if (hang_requested) master_released = true;
            changed.notify_all();
        }
        if (fds[2].revents && !master_released && !read_master()) master_dead = true;
        // This runs on every pass, whether poll returned for a timeout or for input.
        run_due_schedule();
    }
    // worker_exited lets do_hangup stop waiting if the worker ended without releasing the master.
    std::lock_guard lock(mu);
    worker_exited = true;
    changed.notify_all();
}

// Reads what is waiting. False once the master has failed for good.
bool Printer::Impl::read_master() {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(master.get(), buf, sizeof buf); });
        // EAGAIN means the master has been drained for now; the next poll waits for more.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        termios seen{};
        bool match;
        {
            // The speed is checked per chunk, so the settings at the moment of reading decide
            // whether that chunk is parsed.
            std::shared_lock guard(fd_guard);
            match = speeds_match_locked(&seen);
        }
        take_bytes(buf, static_cast<std::size_t>(n), match);
    }
}

// Reads the slave's settings through the master (caller holds fd_guard).
bool Printer::Impl::speeds_match_locked(termios *seen) {
    termios t{};
    // Returns false if the master is closed or tcgetattr fails; writers then send nothing and
    // readers treat the bytes as noise.
    if (!master || ::tcgetattr(master.get(), &t) != 0) return false;
    {
        std::lock_guard lock(mu);
        last_settings = t;
    }
    if (seen) *seen = t;
    // For example, a host that set B19200 while the printer is at B9600 gets false.
    return ::cfgetospeed(&t) == speed.load();
}

void Printer::Impl::take_bytes(const std::uint8_t *bytes, std::size_t n, bool at_our_speed) {
    {
        std::lock_guard lock(mu);
        // Every byte is recorded, even at a wrong speed, so tests can see what the host sent.
        raw.insert(raw.end(), bytes, bytes + n);
        changed.notify_all();
    }
    if (!at_our_speed) {
        // At another speed the printer sees only noise: nothing is parsed, and
        // a frame begun before the change is lost.
        state = State::Idle;
        partial.clear();
        return;
    }
    for (std::size_t i = 0; i < n; ++i) take_byte(bytes[i]);
}

// A frame is STX, then bytes up to ETX, then exactly one more byte taken as the checksum. While a
// frame is open, ACK and NAK are part of it; while idle, only STX, ACK and NAK matter and other
// bytes are dropped.
void Printer::Impl::take_byte(std::uint8_t b) {
    switch (state) {
    case State::Idle:
        if (b == STX) {
            partial.assign(1, b);
            state = State::InFrame;
        } else if (b == ACK || b == NAK) {
            std::lock_guard lock(mu);
            answers.push_back(b);
            answer_log.emplace_back(b, Clock::now());
            changed.notify_all();
        }
        break;
    case State::InFrame:
        partial.push_back(b);
        if (b == ETX) {
            state = State::ChecksumDue;
        } else if (partial.size() >= kMaxFrame) {
            // Too long to be a frame: forget it and wait for the next STX.
            partial.clear();
            state = State::Idle;
        }
        break;
    case State::ChecksumDue:
        partial.push_back(b);
        state = State::Idle;
        // exchange hands the bytes over without copying and leaves partial empty for the next
        // frame.
        handle_frame(std::exchange(partial, {}));
        break;
    }
}

void Printer::Impl::handle_frame(std::vector<std::uint8_t> frame) {
    const auto message = decode_frame(frame);
    const std::string text = message ? std::string(message->begin(), message->end()) : std::string();
    Answer answer;
    std::optional<ReadingOptions> reading;
    // The callback is copied under mu and called after the lock is released, so it may call
    // Printer methods that take mu.
    std::function<void(const std::string &)> notify;
    {
        std::lock_guard lock(mu);
        frames.push_back(frame);
        if (message) {
            messages.push_back(*message);
            commands.push_back(text);
        }
        // Scripted answers come before default_answer, one per frame, whether or not the frame
        // decodes.
        if (script.empty()) {
            answer = default_answer;
        } else {
            answer = script.front();
            script.pop_front();
        }
        if (message && readings && is_reading_command(text)) reading = readings;
        notify = on_command;
        changed.notify_all();
    }
    // A frame that does not decode is never acknowledged. Garbage and Silent are left unchanged.
    if (!message && acknowledges(answer)) answer = Answer::Nak;

    // The reading is queued only after the ACK has been written, so a failed write (halted, or
    // speeds differ) starts no reading.
    auto start_reading = [&] {
        if (!reading) return;
        std::lock_guard lock(mu);
        reading_queue.emplace_back(text, *reading);
        ++readings_requested;
        changed.notify_all();
    };
    const std::uint8_t ack[] = {ACK}, nak[] = {NAK};
    std::vector<std::uint8_t> garbage(std::begin(kGarbage), std::end(kGarbage));
    switch (answer) {
    case Answer::Ack:
        if (write_line(ack, {})) start_reading();
        break;
    case Answer::Nak:
        write_line(nak, {});
        break;
    case Answer::Silent:
        break;
    case Answer::Garbage:
        write_line(garbage, {});
        break;
    case Answer::AckAfterGarbage:
        garbage.push_back(ACK);
        if (write_line(garbage, {})) start_reading();
        break;
    // The ACK and any reading wait in the schedule; run_due_schedule writes them once
    // options.late_ack has passed.
    case Answer::AckLate: {
        std::lock_guard lock(mu);
        schedule.push_back({Clock::now() + options.late_ack, {ACK}, reading ? text : std::string(),
                            reading.value_or(ReadingOptions{})});
        break;
    }
    }
    // The callback runs only for decoded commands, after the answer has gone to the host.
    if (message && notify) notify(text);
}

int Printer::Impl::poll_timeout_ms() {
    std::lock_guard lock(mu);
    if (schedule.empty()) return -1;
    const auto due = std::min_element(schedule.begin(), schedule.end(),
                                      [](const auto &a, const auto &b) { return a.due < b.due; })->due;
    // Rounded up so the poll does not wake before the due time; for example, 0.2 ms left gives 1.
    // An overdue entry gives 0, and waits over 60 s are capped and then recomputed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void Printer::Impl::run_due_schedule() {
    std::vector<Scheduled> due;
    {
        std::lock_guard lock(mu);
        const auto now = Clock::now();
        // stable_partition keeps entries that are not yet due at the front in their order. The due
        // ones are moved out and written after mu is released, because write_line can block.
        auto it = std::stable_partition(schedule.begin(), schedule.end(),
                                        [&](const Scheduled &s) { return s.due > now; });
        std::move(it, schedule.end(), std::back_inserter(due));
        schedule.erase(it, schedule.end());
    }
    for (auto &s : due) {
        // If the late ACK could not be written, its reading is dropped.
        if (!write_line(s.bytes, {}) || s.reading.empty()) continue;
        std::lock_guard lock(mu);
        reading_queue.emplace_back(s.reading, s.reading_options);
        ++readings_requested;
        changed.notify_all();
    }
}

// ---- writing -------------------------------------------------------------------

bool Printer::Impl::write_line(std::span<const std::uint8_t> bytes, WriteMode mode) {
    // Holding write_mu for the whole write keeps frames from different threads from interleaving
    // on the line.
    std::lock_guard serial(write_mu);
    std::shared_lock guard(fd_guard);
    if (halted() || !master) return false;
    // A printer at another speed than the host's port is heard as noise; we
    // leave such bytes out altogether.
    if (!speeds_match_locked()) return false;
    if (mode.trickle.count() > 0) return write_trickled(bytes, mode.trickle);
    if (mode.paced) return write_paced(bytes);
    return write_all(bytes);
}

bool Printer::Impl::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = retry_eintr([&] { return ::write(master.get(), bytes.data(), bytes.size()); });
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        // A return of 0, or EAGAIN, means the line's buffer is full.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The host is not reading and the line's buffer is full: wait for room
        // or for the printer to be stopped.
        pollfd fds[2] = {{master.get(), POLLOUT, 0}, {halt_fd.get(), POLLIN, 0}};
        // halt_fd is never drained, so once it has been signalled, every later wait here gives up
        // at once.
        if (retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0 || fds[1].revents) return false;
    }
    return true;
}

// Bytes leave at the line rate, 10 bit-times each (start, 8 data, stop), timed
// against an absolute schedule so that late wake-ups do not add up.
bool Printer::Impl::write_paced(std::span<const std::uint8_t> bytes) {
    // A speed that bits_per_second maps to 0 is written unpaced.
    const unsigned bps = bits_per_second(speed.load());
    if (bps == 0) return write_all(bytes);
    // For example, at 9600 bps each byte takes 10e9 / 9600 = 1,041,666 ns.
    const std::chrono::nanoseconds byte_time(10'000'000'000LL / bps);
    // Starting no earlier than line_free_at puts back-to-back paced writes after one another on
    // the line.
    const auto start = std::max(Clock::now(), line_free_at);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto now = Clock::now();
        // due counts the bytes whose slot has begun: at the start it is 1, so the first byte goes
        // at once; 2.5 byte-times later it is 3. A late wake-up sends all the bytes owed in one
        // write.
        const std::size_t due =
            now < start ? 0 : static_cast<std::size_t>((now - start) / byte_time) + 1;
        if (due > sent) {
            const std::size_t upto = std::min(due, bytes.size());
            if (!write_all(bytes.subspan(sent, upto - sent))) return false;
            sent = upto;
        } else {
            sleep_until(start + byte_time * static_cast<long long>(sent));
            if (halted()) return false;
        }
    }
    // Only written under write_mu, which write_line holds for the whole write.
    line_free_at = start + byte_time * static_cast<long long>(bytes.size());
    return true;
}

bool Printer::Impl::write_trickled(std::span<const std::uint8_t> bytes, std::chrono::milliseconds interval) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The pause comes between bytes, not before the first; a halt during a pause ends the
        // write with false.
        if (i > 0 && !pause_for(interval)) return false;
        if (!write_all(bytes.subspan(i, 1))) return false;
    }
    return true;
}

bool Printer::Impl::pause_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // kForever waits until the printer is halted.
    const auto until = d == kForever ? Clock::time_point::max() : Clock::now() + d;
    changed.wait_until(lock, until, [&] { return halted(); });
    return !halted();
}

// ---- answers to our frames -------------------------------------------------------

std::size_t Printer::Impl::answer_count() const {
    std::lock_guard lock(mu);
    return answer_log.size();
}

std::optional<std::pair<std::uint8_t, Clock::time_point>> Printer::Impl::await_answer(
    std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    // The index is answer_count from before the send, so only answers that arrive after it count.
    // Returns nullopt on timeout, or on a halt if no answer has arrived.
    changed.wait_for(lock, timeout, [&] { return answer_log.size() > index || halted(); });
    if (answer_log.size() > index) return answer_log[index];
    return std::nullopt;
}

// ---- readings ----------------------------------------------------------------------

void Printer::Impl::streamer_loop() {
    for (;;) {
        std::pair<std::string, ReadingOptions> job;
        {
            std::unique_lock lock(mu);
            // Readings run one at a time, in queue order. Jobs still queued at stop are dropped.
            changed.wait(lock, [&] { return stopping.load() || !reading_queue.empty(); });
            if (stopping) return;
            job = std::move(reading_queue.front());
            reading_queue.pop_front();
        }
        // This runs outside mu, since a reading sleeps and writes for a long time.
        ReadingReport report = run_reading(job.first, job.second);
        std::lock_guard lock(mu);
        reports.push_back(std::move(report));
        ++readings_finished;
        changed.notify_all();
    }
}

// Each of the three noises is drawn independently before each frame, and their write results are
// not checked.
void Printer::Impl::send_noise(Rng &rng, const Faults &f) {
    if (rng.chance(f.nak_burst_rate)) {
        write_line(std::vector<std::uint8_t>(rng.between(3, 20), NAK), {options.paced});
    }
    if (rng.chance(f.garbage_rate)) {
        std::vector<std::uint8_t> noise(rng.between(1, 40));
        for (auto &b : noise) {
            do {
                b = static_cast<std::uint8_t>(rng.below(256));
            } while (!f.garbage_control_bytes && (b == STX || b == ETX || b == ACK || b == NAK));
        }
        write_line(noise, {options.paced});
    }
    if (rng.chance(f.oversize_rate)) {
        std::vector<std::uint8_t> big(1300, 'X');
        big.insert(big.begin(), STX);
        big.push_back(ETX);
        // The checksum covers the STX, the 1300 bytes and the ETX, so this is a well-formed frame
        // of 1303 bytes.
        big.push_back(checksum(big));
        write_line(big, {options.paced});
    }
}

ReadingReport Printer::Impl::run_reading(const std::string &command, const ReadingOptions &opts) {
    ReadingReport report;
    report.command = command;
    const auto frames_out = detail::split_into_frames(emu::reading_stream(command, opts), opts.frame_size,
                                                      opts.run_length);
    report.frames = frames_out.size();
    const Faults &f = opts.faults;
    // The seed depends on the command and the fault seed, so the same command and seed give the
    // same pattern of faults.
    Rng rng(detail::seed_for(command, f.seed));
    if (opts.start_delay.count() > 0 && !pause_for(opts.start_delay)) {
        report.ended_by = "stopped";
        return report;
    }
    for (std::size_t i = 0; i < frames_out.size(); ++i) {
        if (f.silence_at_frame == i) {
            if (f.silence_for == kForever) {
                report.ended_by = "silence";
                return report;
            }
            if (!pause_for(f.silence_for)) {
                report.ended_by = "stopped";
                return report;
            }
        }
        send_noise(rng, f);
        // Drawn once per frame, so every resend of that frame shares these choices. The order of
        // the draws keeps a run reproducible.
        const bool corrupt = rng.chance(f.corrupt_rate);
        const bool ack_inside = rng.chance(f.ack_inside_rate);
        const WriteMode mode{options.paced, rng.chance(f.trickle_rate) ? f.trickle_interval
                                                                       : std::chrono::milliseconds(0)};
        bool acked = false;
        for (int attempt = 0; attempt < opts.max_sends && !acked; ++attempt) {
            std::vector<std::uint8_t> bytes = frames_out[i];
            // Only the last byte, the checksum, is altered. For example, corrupt_sends 2 with
            // max_sends 3 leaves the third attempt clean.
            if (corrupt && attempt < f.corrupt_sends) bytes.back() ^= 0x5A;
            if (ack_inside && attempt == 0)
                bytes.insert(bytes.begin() + 1 + static_cast<std::ptrdiff_t>((bytes.size() - 3) / 2), ACK);
            if (f.bit_flip_rate > 0)
                for (auto &b : bytes)
                    if (rng.chance(f.bit_flip_rate)) b ^= static_cast<std::uint8_t>(1u << rng.below(8));
            if (f.hangup_at_frame == i) {
                // Half the frame goes out before the line is dropped.
                write_line(std::span(bytes).first(bytes.size() / 2), mode);
                do_hangup();
                report.ended_by = "hangup";
                return report;
            }
            // Taken before the write so that only an answer to this send counts.
            const std::size_t index = answer_count();
            ++report.sends;
            if (!write_line(bytes, mode)) {
                // A failed write while not halted (for example, speeds differ) is reported as
                // giving up.
                report.ended_by = halted() ? (hung ? "hangup" : "stopped") : "gave up";
                return report;
            }
            report.last_write = std::chrono::steady_clock::now();
            const auto answer = await_answer(index, opts.answer_timeout);
            if (!answer) {
                ++report.timeouts;
            } else if (answer->first == ACK) {
                acked = true;
            } else {
                ++report.naks;
            }
            if (halted()) {
                report.ended_by = hung ? "hangup" : "stopped";
                return report;
            }
        }
        if (!acked) {
            report.ended_by = "gave up";
            return report;
        }
        ++report.frames_acked;
    }
    report.completed = true;
    return report;
}

// ---- hang-up -------------------------------------------------------------------------

void Printer::Impl::do_hangup() {
    // Only the first call does the work; a later call returns at once, even while the first is
    // still closing.
    if (hung.exchange(true)) return;
    signal_event(halt_fd.get());  // writers waiting for room give up
    {
        std::lock_guard lock(mu);
        hang_requested = true;
        changed.notify_all();
    }
    signal_event(wake_fd.get());
    {
        std::unique_lock lock(mu);
        // Waits until the worker has left the master alone, or has exited, before the descriptor
        // can be closed.
        changed.wait(lock, [&] { return master_released || worker_exited; });
    }
    std::lock_guard serial(write_mu);
    // Exclusive fd_guard waits out every reader and writer holding it shared. After this, master
    // is empty, write_line returns false and slave_settings falls back to last_settings.
    std::unique_lock guard(fd_guard);
    master.reset();
    slave_keep.reset();
}

// ---- Printer -------------------------------------------------------------------------

Printer::Printer(Options options) : impl_(std::make_unique<Impl>(options)) {}
// Impl's destructor stops and joins both threads.
Printer::~Printer() = default;

const std::string &Printer::slave_path() const { return impl_->slave_path; }

// Only the printer's own rate changes; no termios setting is altered. Later reads and writes
// compare it with the slave's.
void Printer::set_speed(speed_t speed) { impl_->speed = speed; }
speed_t Printer::speed() const { return impl_->speed.load(); }

void Printer::set_default_answer(Answer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->default_answer = answer;
}

void Printer::script_answers(std::vector<Answer> answers) {
    std::lock_guard lock(impl_->mu);
    // Replaces any answers still pending from an earlier script.
    impl_->script.assign(answers.begin(), answers.end());
}

void Printer::set_on_command(std::function<void(const std::string &)> on_command) {
    std::lock_guard lock(impl_->mu);
    impl_->on_command = std::move(on_command);
}

std::vector<std::vector<std::uint8_t>> Printer::host_frames() const {
    std::lock_guard lock(impl_->mu);
    return impl_->frames;
}

std::vector<std::vector<std::uint8_t>> Printer::host_messages() const {
    std::lock_guard lock(impl_->mu);
    return impl_->messages;
}

std::vector<std::string> Printer::commands() const {
    std::lock_guard lock(impl_->mu);
    return impl_->commands;
}

std::vector<std::uint8_t> Printer::host_answers() const {
    std::lock_guard lock(impl_->mu);
    return impl_->answers;
}

std::vector<std::uint8_t> Printer::raw_from_host() const {
    std::lock_guard lock(impl_->mu);
    return impl_->raw;
}

// Counts are since the last clear_records; returns false on timeout.
bool Printer::wait_host_frames(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->frames.size() >= n; });
}

bool Printer::wait_host_answers(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->answers.size() >= n; });
}

bool Printer::wait_raw_bytes(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->raw.size() >= n; });
}

// answer_log, the schedule, the reading queue, reports and reading counters are left as they are.
void Printer::clear_records() {
    std::lock_guard lock(impl_->mu);
    impl_->frames.clear();
    impl_->messages.clear();
    impl_->commands.clear();
    impl_->answers.clear();
    impl_->raw.clear();
}

Printer::Outcome Printer::send_message(std::span<const std::uint8_t> message, SendOptions options) {
    const auto frame = encode_frame(message, options.run_length);
    Outcome outcome = Outcome::Unanswered;
    // Each attempt waits for an answer after its own write. A NAK leads to a resend; silence leads
    // to one only with resend_on_silence. The result reflects the last attempt.
    for (int attempt = 0; attempt < options.max_sends; ++attempt) {
        const std::size_t index = impl_->answer_count();
        // A write that cannot go out at all counts as Unanswered at once.
        if (!impl_->write_line(frame, {impl_->options.paced})) return Outcome::Unanswered;
        const auto answer = impl_->await_answer(index, options.answer_timeout);
        if (answer && answer->first == ACK) return Outcome::Acked;
        outcome = answer ? Outcome::Refused : Outcome::Unanswered;
        if (!answer && !options.resend_on_silence) break;
        if (impl_->halted()) break;
    }
    return outcome;
}

Printer::Outcome Printer::send_message(std::span<const std::uint8_t> message) {
    return send_message(message, SendOptions{});
}

Printer::Outcome Printer::send_message(const std::string &text) { return send_message(text, SendOptions{}); }

Printer::Outcome Printer::send_message(const std::string &text, SendOptions options) {
    return send_message(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()), options);
}

// The result of the write is discarded.
void Printer::send_raw(std::span<const std::uint8_t> bytes) { impl_->write_line(bytes, {impl_->options.paced}); }

std::optional<std::chrono::nanoseconds> Printer::time_to_answer(std::span<const std::uint8_t> bytes,
                                                                std::chrono::milliseconds timeout) {
    const std::size_t index = impl_->answer_count();
    if (!impl_->write_line(bytes, {impl_->options.paced})) return std::nullopt;
    const auto written = Clock::now();
    const auto answer = impl_->await_answer(index, timeout);
    if (!answer) return std::nullopt;
    // The arrival time is stamped in take_byte. An answer that arrived during the write could be
    // stamped before written, hence the clamp to zero.
    return std::max(std::chrono::nanoseconds(0), answer->second - written);
}

void Printer::hangup() { impl_->do_hangup(); }
bool Printer::hung_up() const { return impl_->hung.load(); }

termios Printer::slave_settings() const {
    std::shared_lock guard(impl_->fd_guard);
    termios t{};
    // Live settings while the master is open; otherwise the settings last seen.
    if (impl_->master && ::tcgetattr(impl_->master.get(), &t) == 0) return t;
    std::lock_guard lock(impl_->mu);
    return impl_->last_settings;
}

void Printer::enable_readings(ReadingOptions options) {
    std::lock_guard lock(impl_->mu);
    impl_->readings = std::move(options);
}

void Printer::disable_readings() {
    std::lock_guard lock(impl_->mu);
    impl_->readings.reset();
}

std::string Printer::expected_reading(const std::string &command) const {
    std::unique_lock lock(impl_->mu);
    // Options are copied under mu, and the text is built without the lock. When readings are
    // disabled, default ReadingOptions are used.
    const ReadingOptions options = impl_->readings.value_or(ReadingOptions{});
    lock.unlock();
    return reading_text(command, options);
}

std::vector<std::uint8_t> Printer::reading_stream(const std::string &command) const {
    std::unique_lock lock(impl_->mu);
    const ReadingOptions options = impl_->readings.value_or(ReadingOptions{});
    lock.unlock();
    return emu::reading_stream(command, options);
}

bool Printer::wait_reading_done(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] {
        // False until at least one reading has been requested, so it cannot succeed before the
        // first reading command arrives.
        return impl_->readings_requested > 0 && impl_->readings_finished == impl_->readings_requested;
    });
}

bool Printer::wait_readings_finished(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->readings_finished >= n; });
}

std::vector<ReadingReport> Printer::reading_reports() const {
    std::lock_guard lock(impl_->mu);
    return impl_->reports;
}

}  // namespace emu

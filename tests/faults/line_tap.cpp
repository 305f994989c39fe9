#include "line_tap.h"

#include "emulator_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace faults {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::size_t kFrameCapacity = 1200;
constexpr auto kSlowByte = std::chrono::milliseconds(80);

// The emulator's own descriptor owner and EINTR loop: the tap is test
// plumbing of the same kind.
using emu::detail::Fd;
using emu::detail::retry_eintr;

[[noreturn]] void throw_errno(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

void make_raw(int fd, speed_t speed) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) throw_errno("tcgetattr");
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetspeed(&settings, speed);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) throw_errno("tcsetattr");
}

}  // namespace

struct LineTap::Impl {
    Impl(const std::string &printer_path, speed_t speed);
    ~Impl();

    void relay();
    bool pass_on(int from, int to, bool from_printer);
    bool write_all(int fd, const std::uint8_t *data, std::size_t size);
    void note_printer_byte(std::uint8_t byte, bool slow);
    void note_host_byte(std::uint8_t byte);
    void settle_copies();

    Fd printer, host_master, host_slave_keep, stop;
    std::string host_path;

    // Relay-thread state of the two cutters.
    enum class State { idle, in_frame, checksum_due };
    State printer_state = State::idle;
    std::vector<std::uint8_t> partial;
    State host_state = State::idle;
    std::deque<std::size_t> unanswered;
    std::vector<Clock::time_point> completed_at;  // per frame
    // Where each frame began in the printer's byte stream, and how far that
    // stream had come when the host's last answer passed.
    std::uint64_t printer_bytes = 0;
    std::uint64_t partial_begins = 0;
    std::vector<std::uint64_t> begins_at;  // per frame
    std::uint8_t last_answer = 0;
    std::uint64_t last_answer_upto = 0;
    std::size_t last_answered = 0;  // index of the frame it answered
    std::function<void(std::size_t)> frame_listener;
    Clock::time_point last_printer_byte{};
    bool printer_spoke = false;

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    TapRecord record;
    std::thread thread;
};

LineTap::Impl::Impl(const std::string &printer_path, speed_t speed) {
    printer = Fd(
        retry_eintr([&] { return ::open(printer_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (printer.get() < 0) throw_errno("open printer side");
    make_raw(printer.get(), speed);

    int m = -1, s = -1;
    char name[64] = {};
    if (::openpty(&m, &s, name, nullptr, nullptr) != 0) throw_errno("openpty");
    host_master = Fd(m);
    // Held open for the tap's life, so the master never sees a hang-up while
    // the link has the slave closed.
    host_slave_keep = Fd(s);
    host_path = name;
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    // Raw from the start: no byte may be line-edited before the link sets
    // its own mode.
    make_raw(s, speed);

    stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) throw_errno("eventfd");
    thread = std::thread([this] { relay(); });
}

LineTap::Impl::~Impl() {
    const std::uint64_t one = 1;
    (void)retry_eintr([&] { return ::write(stop.get(), &one, sizeof one); });
    thread.join();
}

void LineTap::Impl::relay() {
    for (;;) {
        pollfd fds[3] = {{stop.get(), POLLIN, 0}, {printer.get(), POLLIN, 0}, {host_master.get(), POLLIN, 0}};
        if (retry_eintr([&] { return ::poll(fds, 3, -1); }) < 0) return;
        if (fds[0].revents) return;
        if (fds[1].revents && !pass_on(printer.get(), host_master.get(), true)) {
            // The printer's line is gone (its adapter pulled out): so is the
            // link's. Nothing more will pass.
            printer.reset();
            host_master.reset();
            std::lock_guard lock(mu);
            record.printer_hung_up = true;
            changed.notify_all();
            return;
        }
        if (fds[2].revents && !pass_on(host_master.get(), printer.get(), false)) return;
    }
}

// Moves what is waiting on `from` to `to`, noting it. False when `from` is
// gone for good.
bool LineTap::Impl::pass_on(int from, int to, bool from_printer) {
    std::uint8_t buffer[4096];
    const ssize_t n = retry_eintr([&] { return ::read(from, buffer, sizeof buffer); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    const auto count = static_cast<std::size_t>(n);
    if (from_printer) {
        const Clock::time_point now = Clock::now();
        const Clock::duration gap = printer_spoke ? now - last_printer_byte : Clock::duration::zero();
        {
            std::lock_guard lock(mu);
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(gap);
            if (quiet > record.longest_quiet) record.longest_quiet = quiet;
        }
        printer_spoke = true;
        last_printer_byte = now;
        for (std::size_t i = 0; i < count; ++i) note_printer_byte(buffer[i], i == 0 && gap >= kSlowByte);
    } else {
        for (std::size_t i = 0; i < count; ++i) note_host_byte(buffer[i]);
    }
    // Noted before it is passed on: the host's answer can only come after.
    return write_all(to, buffer, count);
}

bool LineTap::Impl::write_all(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = retry_eintr([&] { return ::write(fd, data, size); });
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.get(), POLLIN, 0}};
        if (retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0 || fds[1].revents) return false;
    }
    return true;
}

// The receive side's state machine as the protocol defines it: lone ACK/NAK
// between frames, STX opens a frame, a raw ACK/NAK inside breaks it off, a
// frame that cannot end within 1200 bytes is dropped, ETX is followed by
// exactly one checksum byte.
void LineTap::Impl::note_printer_byte(std::uint8_t byte, bool slow) {
    std::lock_guard lock(mu);
    const std::uint64_t offset = printer_bytes++;
    for (std::size_t waiting : unanswered) ++record.frames[waiting].printer_bytes_before_answer;
    switch (printer_state) {
    case State::idle:
        if (byte == kAck) {
            ++record.lone_acks;
        } else if (byte == kNak) {
            ++record.lone_naks;
        } else if (byte == kStx) {
            partial.assign(1, byte);
            partial_begins = offset;
            printer_state = State::in_frame;
        } else {
            ++record.noise_bytes;
        }
        return;
    case State::in_frame:
        if (byte == kAck || byte == kNak) {
            ++record.dropped_by_control;
            printer_state = State::idle;
            return;
        }
        if (partial.size() + 2 > kFrameCapacity) {
            ++record.dropped_oversize;
            printer_state = State::idle;
            return;
        }
        if (slow) ++record.slow_bytes;
        partial.push_back(byte);
        if (byte == kEtx) printer_state = State::checksum_due;
        return;
    case State::checksum_due:
        if (slow) ++record.slow_bytes;
        partial.push_back(byte);
        record.frames.push_back({std::move(partial), 0, {}, 0, false});
        partial.clear();
        completed_at.push_back(Clock::now());
        begins_at.push_back(partial_begins);
        unanswered.push_back(record.frames.size() - 1);
        printer_state = State::idle;
        settle_copies();
        if (frame_listener) frame_listener(record.frames.size() - 1);
        return;
    }
}

// The frame the host takes up next, if the host's last answer covers it,
// owes no answer; nor does the one after it, and so on. The host decides
// frame by frame in order against its last answer, and so does the tap.
void LineTap::Impl::settle_copies() {
    while (!unanswered.empty() && last_answer != 0) {
        const std::size_t next = unanswered.front();
        if (begins_at[next] >= last_answer_upto) return;
        TappedFrame &frame = record.frames[next];
        const TappedFrame &answered = record.frames[last_answered];
        const auto message = emu::decode_printer_frame(frame.bytes);
        const bool passes = message.has_value() && !message->empty();
        if (last_answer == kAck && frame.bytes != answered.bytes && passes) return;
        frame.covered = true;
        ++(last_answer == kAck ? record.covered_after_ack : record.covered_after_nak);
        // Its bytes that came before the answer were the printer's copy,
        // not a sign that the answered frame was out of step.
        const std::uint64_t before_answer =
            std::min<std::uint64_t>(begins_at[next] + frame.bytes.size(), last_answer_upto) - begins_at[next];
        std::size_t &counted = record.frames[last_answered].printer_bytes_before_answer;
        counted -= std::min<std::size_t>(counted, static_cast<std::size_t>(before_answer));
        unanswered.pop_front();
    }
}

// The host's own frames (its command) are skipped; its lone ACK/NAK bytes
// answer the printer's frames in order.
void LineTap::Impl::note_host_byte(std::uint8_t byte) {
    switch (host_state) {
    case State::idle:
        if (byte == kStx) {
            host_state = State::in_frame;
        } else if (byte == kAck || byte == kNak) {
            std::lock_guard lock(mu);
            if (unanswered.empty()) {
                ++record.stray_answers;
            } else {
                TappedFrame &frame = record.frames[unanswered.front()];
                frame.answer = byte;
                const Clock::duration waited = Clock::now() - completed_at[unanswered.front()];
                frame.answer_time = std::chrono::duration_cast<std::chrono::microseconds>(waited);
                last_answer = byte;
                last_answer_upto = printer_bytes;
                last_answered = unanswered.front();
                unanswered.pop_front();
                settle_copies();
            }
            changed.notify_all();
        }
        return;
    case State::in_frame:
        if (byte == kEtx) host_state = State::checksum_due;
        return;
    case State::checksum_due:
        host_state = State::idle;
        return;
    }
}

LineTap::LineTap(const std::string &printer_path, speed_t speed)
    : impl_(std::make_unique<Impl>(printer_path, speed)) {}

LineTap::~LineTap() = default;

const std::string &LineTap::host_path() const { return impl_->host_path; }

bool LineTap::wait_answered(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout,
                                   [&] { return impl_->unanswered.empty() || impl_->record.printer_hung_up; });
}

void LineTap::set_frame_listener(std::function<void(std::size_t index)> listener) {
    std::lock_guard lock(impl_->mu);
    impl_->frame_listener = std::move(listener);
}

TapRecord LineTap::record() const {
    std::lock_guard lock(impl_->mu);
    return impl_->record;
}

}  // namespace faults

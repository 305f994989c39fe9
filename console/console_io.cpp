#include "console_io.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <ctime>
#include <vector>

#include "messages.h"
#include "wakeup.h"

namespace {

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the stop request is set from a signal handler");
std::atomic<bool> stop_flag{false};
std::atomic<int> stop_signal_number{0};
// Opened before main() runs, so the signal handler opens nothing, and never
// closed; never drained either (but by a test), so once stop is requested
// every poll that watches it returns at once.
const int stop_wakeup = open_wakeup();

bool is_terminal(FILE *stream) {
    int fd = fileno(stream);
    return fd >= 0 && isatty(fd);
}

// Bytes already read from the descriptor into the stream's buffer. glibc
// offers no accessor for this, only the public fields of its FILE.
std::size_t buffered_input(FILE *stream) {
    return static_cast<std::size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
}

int waiting_work_fd = -1;
std::function<bool()> waiting_work;

// Waits until the stream has a character to give, doing the waiting work
// meanwhile; false once stop is requested. A stream without a descriptor (a
// memory stream) is read at once.
bool input_before_stop(FILE *stream) {
    const int input = fileno(stream);
    if (input < 0 || buffered_input(stream) > 0) return !stop_requested();
    pollfd watch[3] = {{input, POLLIN, 0}, {stop_wakeup, POLLIN, 0}, {waiting_work ? waiting_work_fd : -1, POLLIN, 0}};
    bool work_left = false;
    for (;;) {
        if (stop_requested()) return false;
        int n = ::poll(watch, 3, work_left ? 0 : -1);
        if (n < 0 && errno == EINTR) continue;
        // Input, hang-up or an error: the read that follows tells which.
        if (n < 0 || watch[0].revents != 0) return watch[1].revents == 0;
        if (watch[1].revents != 0) return false;
        if (waiting_work && (work_left || watch[2].revents != 0)) work_left = waiting_work();
    }
}

}  // namespace

void request_stop(int signal_number) {
    const int saved_errno = errno;  // a signal handler must leave it as it was
    if (signal_number != 0) stop_signal_number.store(signal_number);
    stop_flag.store(true);
    signal_wakeup(stop_wakeup);
    errno = saved_errno;
}

bool stop_requested() { return stop_flag.load(); }

int stop_signal() { return stop_signal_number.load(); }

void clear_stop_request() {
    stop_flag.store(false);
    stop_signal_number.store(0);
    drain_wakeup(stop_wakeup);
}

namespace {

// A second open of what `fd` writes to, non-blocking, for terminals and
// pipes (whose writes can stall): setting O_NONBLOCK on `fd` itself for good
// would change it for the shell and every program sharing it. Kept for as
// long as `fd` names the same file; -1 where there is none (a regular file,
// which never stalls, must not be opened again: its offset would start
// over), and also where it cannot be had (no /proc; a terminal of another
// user, after su), which stalls() then tells.
class NonBlockingTwin {
public:
    int of(int fd) {
        struct stat now {};
        if (::fstat(fd, &now) != 0) {
            stalls_ = false;
            return -1;
        }
        if (fd == fd_ && now.st_dev == dev_ && now.st_ino == ino_ && now.st_rdev == rdev_) return twin_.get();
        twin_.reset();
        fd_ = fd;
        dev_ = now.st_dev;
        ino_ = now.st_ino;
        rdev_ = now.st_rdev;
        stalls_ = isatty(fd) || S_ISFIFO(now.st_mode);
        if (stalls_) {
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            twin_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        }
        return twin_.get();
    }
    // Whether the file of the last of() can stall a write.
    bool stalls() const { return stalls_; }

private:
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    dev_t rdev_ = 0;
    bool stalls_ = false;
    posix_io::UniqueFd twin_;
};

// One write that never blocks. Through the twin when there is one;
// otherwise the shared descriptor is made non-blocking for this one write()
// alone and its flags are put back at once: the shell and the programs that
// share the descriptor only ever see it as they left it, but for the
// instant of the write (a process killed outright in that instant would
// leave it non-blocking: no way round that without a descriptor of our own).
// Sending with MSG_DONTWAIT would spare the flag, but only for sockets: a
// terminal or a pipe takes no such flag on its writes.
ssize_t write_now(int out, bool shared, const char *data, std::size_t size) {
    if (!shared) return ::write(out, data, size);
    const int flags = ::fcntl(out, F_GETFL);
    if (flags < 0) return -1;
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(out, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    const ssize_t n = ::write(out, data, size);
    const int saved = errno;
    if ((flags & O_NONBLOCK) == 0) ::fcntl(out, F_SETFL, flags);
    errno = saved;
    return n;
}

// One per standard stream is all a run has; a test's streams change the
// key, and the twin follows.
NonBlockingTwin output_twins[3];

NonBlockingTwin &twin_slot(int fd) { return output_twins[fd >= 0 && fd <= 2 ? fd : 2]; }

// Waits for room on `out` while doing the waiting work; false once stop is
// requested.
bool room_before_stop(int out) {
    pollfd watch[3] = {{out, POLLOUT, 0}, {stop_wakeup, POLLIN, 0}, {waiting_work ? waiting_work_fd : -1, POLLIN, 0}};
    bool work_left = false;
    for (;;) {
        if (stop_requested()) return false;
        const int n = ::poll(watch, 3, work_left ? 0 : -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || watch[0].revents != 0) return true;  // room, or an error the write tells
        if (watch[1].revents != 0) return false;
        if (waiting_work && (work_left || watch[2].revents != 0)) work_left = waiting_work();
    }
}

}  // namespace

bool write_output(FILE *stream, std::string_view text, OutputMode mode) {
    const int fd = fileno(stream);
    if (fd < 0) {
        const bool written = fwrite(text.data(), 1, text.size(), stream) == text.size();
        return fflush(stream) == 0 && written;
    }
    // Written directly: stdio gives up on a write interrupted by SIGIO and
    // drops the rest of its buffer.
    fflush(stream);
    NonBlockingTwin &twin = twin_slot(fd);
    const int own = twin.of(fd);
    if (own < 0 && !twin.stalls()) return posix_io::write_all(fd, text.data(), text.size());
    const bool shared = own < 0;
    const int out = shared ? fd : own;
    while (!text.empty()) {
        const ssize_t n = write_now(out, shared, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // Full (or a write that took nothing). A redraw is not waited for,
        // nor is anything once the program is leaving on a stop.
        if (mode == OutputMode::redraw || !room_before_stop(out)) {
            errno = EAGAIN;
            return false;
        }
    }
    return true;
}

std::string local_time_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    char text[40];
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) return {};
    // strftime's offset is "-0300"; ISO 8601's extended form is "-03:00".
    std::string stamp = text;
    if (stamp.size() >= 5) stamp.insert(stamp.size() - 2, ":");
    return stamp;
}

std::string message_lines(std::string_view text, bool terminal, std::size_t columns,
                          std::chrono::system_clock::time_point when) {
    const std::string stamp = terminal ? std::string() : local_time_stamp(when) + " ";
    std::string out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty()) out += terminal ? fit_lines(line, 0, "  ", columns) : stamp + line;
        if (end != std::string_view::npos) out += '\n';
    }
    return out;
}

bool write_messages(FILE *stream, std::string_view text) {
    const int fd = fileno(stream);
    const bool terminal = fd >= 0 && isatty(fd);
    std::size_t columns = 80;
    winsize size{};
    if (terminal && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) columns = size.ws_col;
    return write_output(stream, message_lines(text, terminal, columns, std::chrono::system_clock::now()));
}

void put(Console &con, std::string_view text) {
    if (con.redraw) {
        con.redraw->append(text);
        return;
    }
    write_output(con.out, text);
}

Redraw::~Redraw() {
    con_.redraw = nullptr;
    write_output(con_.out, frame_, OutputMode::redraw);
}

void print(Console &con, const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        std::vector<char> text(static_cast<std::size_t>(length) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        put(con, std::string_view(text.data(), static_cast<std::size_t>(length)));
    }
    va_end(again);
}

void clear_screen(Console &con) { put(con, kClearScreen); }

void set_waiting_work(int fd, std::function<bool()> work) {
    waiting_work_fd = fd;
    waiting_work = std::move(work);
}

void clear_waiting_work() {
    waiting_work_fd = -1;
    waiting_work = nullptr;
}

int read_char(Console &con) {
    for (;;) {
        if (!input_before_stop(con.in)) return EOF;
        errno = 0;
        int c = getc(con.in);
        if (c != EOF) return c;
        if (ferror(con.in) && errno == EINTR) {
            clearerr(con.in);
            continue;
        }
        return EOF;
    }
}

void unread_char(Console &con, int c) {
    if (c != EOF) ungetc(c, con.in);
}

std::optional<std::string> read_line(Console &con, std::size_t keep, std::size_t *length) {
    std::string line;
    std::size_t count = 0;
    int c = read_char(con);
    if (c == EOF) return std::nullopt;
    for (; c != EOF && c != '\n'; c = read_char(con)) {
        if (line.size() < keep) line.push_back(static_cast<char>(c));
        ++count;
    }
    if (length) *length = count;
    return line;
}

void discard_pending_input(Console &con) {
    if (is_terminal(con.in)) tcflush(fileno(con.in), TCIFLUSH);
    __fpurge(con.in);
}

bool wait_enter(Console &con, std::string_view prompt) {
    discard_pending_input(con);
    put(con, prompt);
    return read_char(con) != EOF;
}

namespace {

// The stop request ends the sleep; with `work`, the waiting work is done
// meanwhile. The wait is recomputed from the deadline after each signal, so
// it keeps its length however often one interrupts it.
void sleep_doing(std::chrono::steady_clock::time_point deadline, bool work) {
    const bool working = work && waiting_work;
    pollfd watch[2] = {{stop_wakeup, POLLIN, 0}, {working ? waiting_work_fd : -1, POLLIN, 0}};
    bool work_left = false;
    for (;;) {
        if (stop_requested()) return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const int n = ::poll(watch, 2, work_left ? 0 : static_cast<int>(left.count()));
        if (n > 0 && watch[0].revents != 0) return;
        if (working && (work_left || (n > 0 && watch[1].revents != 0))) work_left = waiting_work();
    }
}

}  // namespace

void sleep_until(std::chrono::steady_clock::time_point deadline) { sleep_doing(deadline, true); }

void sleep_for(std::chrono::steady_clock::duration duration) {
    sleep_until(std::chrono::steady_clock::now() + duration);
}

InputWait wait_for_input(Console &con, std::chrono::steady_clock::time_point deadline, int wakeup,
                         bool watch_input) {
    const int input = watch_input ? fileno(con.in) : -1;
    if (stop_requested()) return InputWait::stopped;
    if (input >= 0 && buffered_input(con.in) > 0) return InputWait::ready;
    return wait_for_descriptors(input, wakeup, deadline);
}

InputWait wait_for_descriptors(int input, int wakeup, std::chrono::steady_clock::time_point deadline) {
    // A negative descriptor is skipped by poll(); with neither input nor
    // wake-up watched the poll is a sleep to the deadline or the stop.
    pollfd watch[3] = {{input, POLLIN, 0}, {wakeup, POLLIN, 0}, {stop_wakeup, POLLIN, 0}};
    for (;;) {
        if (stop_requested()) return InputWait::stopped;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int n = ::poll(watch, 3, static_cast<int>(std::max<long long>(0, left.count())));
        if (n < 0 && errno == EINTR) continue;  // the deadline is recomputed
        if (n == 0) return InputWait::timeout;
        if (n < 0) {
            // The read that follows tells what is wrong with the input; with
            // no input to read, the deadline still holds.
            // The caller may be taking the printer's bytes itself: no
            // waiting work here.
            if (input >= 0) return InputWait::ready;
            sleep_doing(deadline, false);
            return stop_requested() ? InputWait::stopped : InputWait::timeout;
        }
        if (watch[2].revents != 0) return InputWait::stopped;
        // Input, hang-up or an error: the read that follows tells which.
        if (watch[0].revents != 0) return InputWait::ready;
        return InputWait::woken;
    }
}

bool input_buffered(const Console &con) { return fileno(con.in) >= 0 && buffered_input(con.in) > 0; }

bool output_is_terminal(const Console &con) { return is_terminal(con.out); }

bool is_cancel(std::string_view line) {
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        return c == 'C' || c == 'c';
    }
    return false;
}

int stop_wakeup_descriptor() { return stop_wakeup; }

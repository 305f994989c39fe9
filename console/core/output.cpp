#include "core/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/calendar_date.h"
#include "core/messages.h"
#include "core/waits.h"
#include "posix_io.h"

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
    return posix_io::write_all(
        text.data(), text.size(),
        [&](const void *bytes, std::size_t size) { return write_now(out, shared, static_cast<const char *>(bytes), size); },
        [&] {
            // Full. A redraw is not waited for, nor is anything once the
            // program is leaving on a stop.
            if (mode == OutputMode::redraw || wait_for(out, POLLOUT, -1, std::nullopt, true) == InputWait::stopped) {
                errno = EAGAIN;
                return false;
            }
            return true;
        });
}

std::string local_time_stamp(std::chrono::system_clock::time_point when) {
    std::string stamp = time_text(local_time_at(std::chrono::system_clock::to_time_t(when)), "%Y-%m-%dT%H:%M:%S%z");
    // strftime's offset is "-0300"; ISO 8601's extended form is "-03:00".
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

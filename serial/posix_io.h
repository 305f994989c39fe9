// posix_io.h - small POSIX helpers shared by the library's modules.
//
// The library installs a SIGIO handler without SA_RESTART, so any blocking
// call of any thread may end with EINTR: every call that can be interrupted
// goes through retry_on_eintr, once, here; so does every wait against a
// deadline (poll_until) and every write of more than a byte (write_all).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace posix_io {

// Repeats a system call while it fails with EINTR.
template <typename Call>
auto retry_on_eintr(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Owns one descriptor; closes it when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    int release() { return std::exchange(fd_, -1); }
    // Closes now and tells whether the close itself succeeded: some file
    // systems report a delayed write error only there.
    bool close() {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0 || errno == EINTR;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);  // close is not retried: on Linux the descriptor is gone anyway
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

// The one wait against a deadline: poll() until one of the descriptors has
// an event or the deadline passes (none: no deadline), resuming after EINTR
// with what is left of the deadline, so a signal never stretches nor cuts
// the wait. A deadline already passed still looks once, without waiting;
// a wait that a stop can end watches the stop's descriptor among the others.
// Returns poll's result: 0 at the deadline, -1 on an error other than EINTR.
inline int poll_until(pollfd *fds, nfds_t count, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const Clock::time_point now = Clock::now();
            const auto left = *deadline <= now ? std::chrono::milliseconds(0)
                                               : std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
            timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        const int result = ::poll(fds, count, timeout);
        if (result >= 0 || errno != EINTR) return result;
    }
}

// The one write loop: writes all of [data, data + size) through
// `write_some` (called as write(2) is, with the bytes left), going on after
// EINTR and short writes. When the descriptor is full (EAGAIN),
// `wait_for_room()` says whether to try again (true) or give up (false; errno
// is then what the wait left). False also on any other error, errno telling
// which; a write that takes nothing is ENOSPC.
template <typename WriteSome, typename WaitForRoom>
bool write_all(const void *data, std::size_t size, WriteSome write_some, WaitForRoom wait_for_room) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        const ssize_t n = write_some(static_cast<const void *>(bytes), size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && wait_for_room()) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// write_all() to `fd`, waiting in poll() for as long as a non-blocking
// descriptor is full.
inline bool write_all(int fd, const void *data, std::size_t size) {
    return write_all(
        data, size, [fd](const void *bytes, std::size_t count) { return ::write(fd, bytes, count); },
        [fd] {
            pollfd room{fd, POLLOUT, 0};
            return poll_until(&room, 1, std::nullopt) >= 0;
        });
}

// The one parser of whole numbers, for text the program reads back (notes,
// journals, lock files) and for what people type: ASCII decimal digits only,
// at least one, leading zeros allowed; no sign, no spaces, nothing after.
// Nothing for anything else, and for a value outside [lowest, highest]
// (never wrapped round, however many digits).
template <std::integral T>
std::optional<T> parse_whole_number(std::string_view text, T lowest, T highest) {
    if (text.empty() || std::cmp_less(highest, 0)) return std::nullopt;
    using Unsigned = std::make_unsigned_t<T>;
    const auto top = static_cast<Unsigned>(highest);
    Unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<Unsigned>(c - '0');
        if (value > top / 10 || digit > top - value * 10) return std::nullopt;
        value = static_cast<Unsigned>(value * 10 + digit);
    }
    if (std::cmp_less(value, lowest)) return std::nullopt;
    return static_cast<T>(value);
}

// Whether a small file's last name may be a symbolic link.
enum class Links {
    follow,  // the operator's files (ports.ini may well be a link)
    refuse,  // files in a directory others can write: a planted link is not read through
};

// The whole of a small file, as the file's reader wants it.
struct SmallFile {
    std::string text;
    uid_t owner = 0;  // the file's owner, for a reader that trusts only some
    int error = 0;    // 0, or why there is no text
    explicit operator bool() const { return error == 0; }
};

// Reads the whole of a small regular file, `path` relative to `directory`
// (AT_FDCWD: the working directory). Never more than `limit` bytes are
// kept, whatever the file holds: a larger file is EFBIG, anything but a
// regular file EINVAL (a FIFO or a device is never waited on nor read
// without end); a refused link is ELOOP; the rest is what open and read
// say. The one reader of the project's small files, its own and the
// kernel's (/proc reports no size: the bound is what stops the read).
inline SmallFile read_small_file(const std::string &path, std::size_t limit, Links links = Links::follow,
                                 int directory = AT_FDCWD) {
    SmallFile file;
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    const UniqueFd fd(retry_on_eintr([&] { return ::openat(directory, path.c_str(), flags); }));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) < 0) {
        file.error = errno;
        return file;
    }
    if (!S_ISREG(status.st_mode)) {
        file.error = EINVAL;
        return file;
    }
    file.owner = status.st_uid;
    // One byte past the limit tells a file that does not fit.
    char chunk[4096];
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
        if (n < 0) {
            file.error = errno;
            break;
        }
        if (n == 0) break;
        if (file.text.size() + static_cast<std::size_t>(n) > limit) {
            file.error = EFBIG;
            break;
        }
        file.text.append(chunk, static_cast<std::size_t>(n));
    }
    if (file.error != 0) file.text.clear();
    return file;
}

}  // namespace posix_io

// posix_io.h - small POSIX helpers shared by the library's modules.
//
// The library installs a SIGIO handler without SA_RESTART, so any blocking
// call of any thread may end with EINTR: every call that can be interrupted
// goes through retry_on_eintr, once, here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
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

// Writes all of [data, data + size), retrying after EINTR and short writes;
// waits in poll() when a non-blocking descriptor is full. Returns false on
// any other error (errno tells which; a write that takes nothing is ENOSPC).
// The one write loop of the project.
inline bool write_all(int fd, const void *data, std::size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                if (retry_on_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return false;
                continue;
            }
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

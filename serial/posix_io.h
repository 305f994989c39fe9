// posix_io.h - small POSIX helpers shared by the library's modules.
//
// The library installs a SIGIO handler without SA_RESTART, so any blocking
// call of any thread may end with EINTR: every call that can be interrupted
// goes through retry_on_eintr, once, here.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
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

}  // namespace posix_io

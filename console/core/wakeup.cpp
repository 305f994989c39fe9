#include "core/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "posix_io.h"

namespace {

const int delivery = open_wakeup();

}  // namespace

int open_wakeup() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void signal_wakeup(int fd) {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    (void)posix_io::retry_on_eintr([&] { return ::write(fd, &one, sizeof one); });
}

void drain_wakeup(int fd) {
    if (fd < 0) return;
    // One read empties an eventfd; a pipe may need more. Non-blocking, so the
    // loop ends at the first "nothing left".
    unsigned char counter[64];
    while (posix_io::retry_on_eintr([&] { return ::read(fd, counter, sizeof counter); }) > 0) {
    }
}

int delivery_wakeup() { return delivery; }

WakeUp::~WakeUp() {
    if (fd_ >= 0) ::close(fd_);
}

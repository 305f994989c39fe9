// QVCOM_DetectarECF: finds the port and speed at which the printer answers.
//
// Every port (outer loop) and speed (inner loop) is opened through
// QVCOM_AbrirUART and locked; one that cannot be opened, configured or locked
// is passed over at once. A combination gets three probes, each followed by a
// wait in poll() for the printer's ACK until the window closes on the
// monotonic clock. The first acknowledged combination goes into QVCOM.ini.
// Everything runs on the caller's thread; one descriptor is open at a time.
#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"

#include <poll.h>
#include <sys/file.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// The frame of the printer's "*46" command: STX, "*46", ETX and the checksum,
// the sum of the five bytes before it (0x99). Sent as it stands.
constexpr std::array<unsigned char, 6> kProbe = {0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
constexpr unsigned char kAck = 0x06;

constexpr int kPortCount = 6;
constexpr int kSpeedCount = 5;
constexpr int kAttempts = 3;

using Clock = std::chrono::steady_clock;

// The end of one answer window: the fifth whole second from now (4 to 5 s of
// real time), or the window the tests have set.
Clock::time_point window_end() {
    const Clock::time_point now = Clock::now();
    if (const auto window = qvcom_seam::answer_window(); window.count() > 0) return now + window;
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    return Clock::time_point(whole_seconds + std::chrono::seconds(5));
}

enum class Answer { ack, none, gone };

// Waits for the ACK until the deadline. Any other byte (a NAK, line noise, the
// start of the printer's reply) is dropped and the window runs on. A device
// that hangs up ends the wait: nothing more can come from it.
Answer await_ack(int fd, Clock::time_point deadline) {
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return Answer::none;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;  // the deadline is recomputed above
        if (ready < 0) return Answer::gone;
        if (ready == 0) continue;

        unsigned char bytes[64];
        const ssize_t got = posix_io::retry_on_eintr([&] { return ::read(fd, bytes, sizeof bytes); });
        if (got > 0) {
            if (std::memchr(bytes, kAck, static_cast<std::size_t>(got)) != nullptr) return Answer::ack;
            continue;
        }
        if (got < 0 && errno == EAGAIN) continue;
        return Answer::gone;
    }
}

// Opens one combination for probing. The lock keeps us off a port that
// another program (or this one's link) is using, and keeps others off ours.
posix_io::UniqueFd open_for_probe(int port, int speed) {
    posix_io::UniqueFd fd(QVCOM_AbrirUART(port, speed));
    if (!fd) return fd;
    if (posix_io::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) < 0) {
        set_last_error(QVCOM_ERRO_PORTA_OCUPADA);
        return {};
    }
    return fd;
}

// Up to three probes on one open combination.
bool probe_acknowledged(int fd) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const Clock::time_point deadline = window_end();
        // An ACK left over from an earlier probe must not count for this one.
        ::tcflush(fd, TCIFLUSH);
        const ssize_t sent =
            posix_io::retry_on_eintr([&] { return ::write(fd, kProbe.data(), kProbe.size()); });
        if (sent <= 0) continue;  // this attempt is used up without waiting
        switch (await_ack(fd, deadline)) {
        case Answer::ack:
            return true;
        case Answer::gone:
            return false;
        case Answer::none:
            break;
        }
    }
    return false;
}

}  // namespace

extern "C" int QVCOM_DetectarECF(void) {
    for (int port = 0; port < kPortCount; ++port) {
        for (int speed = 0; speed < kSpeedCount; ++speed) {
            posix_io::UniqueFd fd = open_for_probe(port, speed);
            if (!fd) continue;
            if (!probe_acknowledged(fd.get())) continue;
            fd.reset();  // port and lock are free again before the result is recorded
            if (write_config(static_cast<unsigned>(port), static_cast<unsigned>(speed)) != 1) {
                set_last_error(QVCOM_ERRO_INI_ESCRITA);
                return 0;
            }
            set_last_error(QVCOM_ERRO_NENHUM);
            return 1;
        }
    }
    set_last_error(QVCOM_ERRO_ECF_NAO_ENCONTRADO);
    return 0;
}

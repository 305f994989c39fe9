/*
 * Runs the floor responder. The constructor opens the pseudo-terminal slave raw, makes an eventfd
 * for stopping and starts run() on its own thread. run() waits on the line and the eventfd
 * together and answers ACK to each byte that follows an ETX, recording the time. stop() signals
 * the eventfd and joins, after which answer_times() may be read.
 */
#include "bare_responder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include "printer_emulator.h"

BareResponder::BareResponder(const std::string &path, speed_t speed) {
    port_.reset(posix_io::retry_on_eintr([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }));
    require(port_.valid(), "the floor's responder cannot open " + path);
    termios raw{};
    ::tcgetattr(port_.get(), &raw);
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, speed);  // the printer talks only to a line at its own speed
    // With VMIN 1 and VTIME 0, a read returns as soon as one byte is there, with no timer between
    // bytes.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    require(::tcsetattr(port_.get(), TCSANOW, &raw) == 0, "the floor's responder cannot set the line");
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    require(stop_.valid(), "eventfd");
    answered_.reserve(kMostAnswers);
    thread_ = std::thread([this] { run(); });
}

BareResponder::~BareResponder() { stop(); }

void BareResponder::send(const std::vector<std::uint8_t> &bytes) {
    require(posix_io::write_all(port_.get(), bytes.data(), bytes.size()), "the floor cannot write");
}

void BareResponder::stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)posix_io::retry_on_eintr([&] { return ::write(stop_.get(), &one, sizeof one); });
    thread_.join();
}

void BareResponder::run() {
    bool checksum_due = false;
    unsigned char chunk[512];
    for (;;) {
        pollfd fds[2] = {{port_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        // A signal on the eventfd ends the loop even with bytes still waiting on the line. A
        // failed poll ends it as well.
        if (posix_io::retry_on_eintr([&] { return ::poll(fds, 2, -1); }) < 0 || fds[1].revents) return;
        const ssize_t got = posix_io::retry_on_eintr([&] { return ::read(port_.get(), chunk, sizeof chunk); });
        if (got <= 0) return;
        for (ssize_t i = 0; i < got; ++i) {
            // The byte after ETX is the checksum: it is answered, never checked. checksum_due
            // outlives each read, so a frame split across two chunks is still answered once.
            if (checksum_due) {
                const unsigned char ack = emu::ACK;
                (void)posix_io::write_all(port_.get(), &ack, 1);
                if (answered_.size() < kMostAnswers) answered_.push_back(Clock::now());
                checksum_due = false;
            } else if (chunk[i] == emu::ETX) {
                checksum_due = true;
            }
        }
    }
}

// The one set of line settings, for the link's port and the ports opened
// directly: raw 8N1 for both, a CR kept or read as LF as the caller says,
// and the reason when they cannot be applied.
#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"
#include "uart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>

#include <string>

namespace {

// A pseudo-terminal: the master plays the far end of the line.
struct Pty {
    Pty() {
        master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return;
        slave.reset(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    }
    posix_io::UniqueFd master, slave;
};

std::string read_some(int fd, std::size_t wanted) {
    std::string got;
    char bytes[64];
    pollfd watch{fd, POLLIN, 0};
    while (got.size() < wanted &&
           posix_io::poll_until(&watch, 1, posix_io::Clock::now() + std::chrono::seconds(2)) > 0) {
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n <= 0) break;
        got.append(bytes, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(LineSettings, RawEightNOneWithTheCarriageReturnTheCallerAsks) {
    struct Case {
        const char *what;
        CarriageReturn carriage_return;
        tcflag_t input_modes;
        std::string arrives;  // what "A\rB\x03\x15\n" from the far end reads as
    } const cases[] = {
        {"the link's frames: bytes as sent", CarriageReturn::kept, IGNPAR, std::string("A\rB\x03\x15\n")},
        {"a port opened directly", CarriageReturn::read_as_line_feed, IGNPAR | ICRNL, std::string("A\nB\x03\x15\n")},
    };
    const speed_t speeds[] = {B9600, B19200, B38400, B57600, B115200};
    for (const Case &c : cases) {
        for (int index = 0; index < kSpeedCount; ++index) {
            SCOPED_TRACE(std::string(c.what) + ", speed index " + std::to_string(index));
            Pty line;
            ASSERT_TRUE(line.slave);
            // Stale input, there before the settings, is dropped.
            ASSERT_EQ(::write(line.master.get(), "old\n", 4), 4);  // a whole line: a fresh pty is cooked
            pollfd arrived{line.slave.get(), POLLIN, 0};
            ASSERT_EQ(posix_io::poll_until(&arrived, 1, posix_io::Clock::now() + std::chrono::seconds(2)), 1);
            set_last_error(QVCOM_ERRO_NENHUM);
            ASSERT_TRUE(apply_line_settings(line.slave.get(), index, c.carriage_return));
            EXPECT_EQ(last_error(), QVCOM_ERRO_NENHUM);
            termios now{};
            ASSERT_EQ(::tcgetattr(line.slave.get(), &now), 0);
            EXPECT_EQ(now.c_iflag, c.input_modes);
            EXPECT_EQ(now.c_oflag, 0u);
            EXPECT_EQ(now.c_lflag, 0u);
            EXPECT_EQ(now.c_cflag & ~static_cast<tcflag_t>(CBAUD), static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
            EXPECT_EQ(::cfgetispeed(&now), speeds[index]);
            EXPECT_EQ(::cfgetospeed(&now), speeds[index]);
            EXPECT_EQ(now.c_cc[VMIN], 1);
            EXPECT_EQ(now.c_cc[VTIME], 0);
            if (index != 0) continue;  // the bytes once per case are enough
            const std::string sent("A\rB\x03\x15\n");
            ASSERT_EQ(::write(line.master.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
            EXPECT_EQ(read_some(line.slave.get(), sent.size()), c.arrives);
        }
    }
}

TEST(LineSettings, SettingsThatCannotBeAppliedGiveTheirReason) {
    Pty gone;
    ASSERT_TRUE(gone.slave);
    gone.master.reset();  // the far end hangs up: the device gives nothing more
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    posix_io::UniqueFd pipe_read(ends[0]), pipe_write(ends[1]);
    Pty fine;
    ASSERT_TRUE(fine.slave);
    struct Case {
        const char *what;
        int fd;
        int speed_index;
        int reason;
    } const cases[] = {
        {"a line that hung up", gone.slave.get(), 0, QVCOM_ERRO_LINHA_CAIU},
        {"no terminal", pipe_read.get(), 0, QVCOM_ERRO_CONFIGURACAO},
        {"a speed index past the table", fine.slave.get(), kSpeedCount, QVCOM_ERRO_PARAMETRO},
        {"a negative speed index", fine.slave.get(), -1, QVCOM_ERRO_PARAMETRO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const CarriageReturn carriage_return : {CarriageReturn::kept, CarriageReturn::read_as_line_feed}) {
            set_last_error(QVCOM_ERRO_NENHUM);
            EXPECT_FALSE(apply_line_settings(c.fd, c.speed_index, carriage_return));
            EXPECT_EQ(last_error(), c.reason);
        }
    }
}

}  // namespace

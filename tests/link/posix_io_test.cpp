// The mechanisms every module shares: the one parser of whole numbers, the
// one wait against a deadline and the one write loop.
#include "posix_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using posix_io::Clock;

TEST(ParseWholeNumber, TakesDigitsOnlyWithinItsBounds) {
    struct Case {
        const char *text;
        long long lowest, highest;
        std::optional<long long> expected;
    } const cases[] = {
        {"0", 0, 10, 0},
        {"7", 0, 10, 7},
        {"10", 0, 10, 10},           // the highest itself
        {"11", 0, 10, std::nullopt}, // one past it
        {"007", 0, 10, 7},           // leading zeros
        {"0000000000000000000000000001", 0, 10, 1},
        {"0", 1, 10, std::nullopt},  // below the lowest
        {"1", 1, 10, 1},
        {"", 0, 10, std::nullopt},
        {"-1", -5, 10, std::nullopt},  // no sign, even where the range has room for one
        {"+1", 0, 10, std::nullopt},
        {"-0", 0, 10, std::nullopt},
        {" 1", 0, 10, std::nullopt},  // no spaces, before or after
        {"1 ", 0, 10, std::nullopt},
        {"1\n", 0, 10, std::nullopt},
        {"1x", 0, 10, std::nullopt},  // nothing after the digits
        {"x1", 0, 10, std::nullopt},
        {"1.0", 0, 10, std::nullopt},
        {"0x1", 0, 100, std::nullopt},
        {"9223372036854775807", 0, LLONG_MAX, LLONG_MAX},
        {"9223372036854775808", 0, LLONG_MAX, std::nullopt},  // never wrapped round
        {"18446744073709551626", 0, LLONG_MAX, std::nullopt},  // 2^64 + 10: wraps to 10 unchecked
        {"99999999999999999999999999", 0, LLONG_MAX, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" in [" + std::to_string(c.lowest) + ", " +
                     std::to_string(c.highest) + "]");
        EXPECT_EQ(posix_io::parse_whole_number(std::string_view(c.text), c.lowest, c.highest), c.expected);
    }
}

TEST(ParseWholeNumber, HoldsTheWholeRangeOfEachType) {
    EXPECT_EQ(posix_io::parse_whole_number("4294967295", 0u, UINT_MAX), UINT_MAX);
    EXPECT_EQ(posix_io::parse_whole_number("4294967296", 0u, UINT_MAX), std::nullopt);
    EXPECT_EQ(posix_io::parse_whole_number("2147483647", 0, INT_MAX), INT_MAX);
    EXPECT_EQ(posix_io::parse_whole_number("2147483648", 0, INT_MAX), std::nullopt);
    EXPECT_EQ(posix_io::parse_whole_number("255", std::uint8_t{0}, std::uint8_t{255}), 255);
    EXPECT_EQ(posix_io::parse_whole_number("256", std::uint8_t{0}, std::uint8_t{255}), std::nullopt);
    // A range with no whole number of its own in it takes nothing.
    EXPECT_EQ(posix_io::parse_whole_number("0", -10, -1), std::nullopt);
}

// ---- poll_until -------------------------------------------------------------------

class Pipe {
public:
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_end.reset(ends[0]);
            write_end.reset(ends[1]);
        }
    }
    posix_io::UniqueFd read_end, write_end;
};

extern "C" void ignore_signal(int) {}

// Interrupts one thread with SIGUSR1 (installed without SA_RESTART, as the
// library's SIGIO is) every few milliseconds while it lives.
class Interrupter {
public:
    explicit Interrupter(pthread_t target) {
        struct sigaction action {};
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous_);
        thread_ = std::thread([this, target] {
            while (!done_.load()) {
                ::pthread_kill(target, SIGUSR1);
                ++sent_;
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~Interrupter() {
        done_.store(true);
        thread_.join();
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }
    int sent() const { return sent_.load(); }

private:
    struct sigaction previous_ {};
    std::atomic<bool> done_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

TEST(PollUntil, SignalsNeitherCutNorStretchTheWait) {
    Pipe pipe;
    pollfd watch{pipe.read_end.get(), POLLIN, 0};
    const Interrupter interrupter(::pthread_self());
    const auto start = Clock::now();
    const auto deadline = start + 200ms;
    EXPECT_EQ(posix_io::poll_until(&watch, 1, deadline), 0);
    const auto end = Clock::now();
    EXPECT_GE(end, deadline);
    EXPECT_LT(end - start, 2s);
    EXPECT_GT(interrupter.sent(), 5) << "the wait was never interrupted: this test proves nothing";
}

TEST(PollUntil, ReturnsAtTheFirstEventLongBeforeTheDeadline) {
    Pipe pipe;
    pollfd watch[2] = {{-1, POLLIN, 0}, {pipe.read_end.get(), POLLIN, 0}};  // a negative one is skipped
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
    });
    const auto start = Clock::now();
    EXPECT_EQ(posix_io::poll_until(watch, 2, start + 30s), 1);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_NE(watch[1].revents & POLLIN, 0);
    writer.join();
    // Without a deadline it waits for the event as long as it takes.
    std::thread second([&] {
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::write(pipe.write_end.get(), "y", 1), 1);
    });
    char drained[2];
    ASSERT_EQ(::read(pipe.read_end.get(), drained, sizeof drained), 1);
    EXPECT_EQ(posix_io::poll_until(&watch[1], 1, std::nullopt), 1);
    second.join();
}

TEST(PollUntil, ADeadlinePassedStillLooksOnceWithoutWaiting) {
    Pipe pipe;
    pollfd watch{pipe.read_end.get(), POLLIN, 0};
    for (const Clock::time_point past : {Clock::now(), Clock::now() - 1h, Clock::time_point::min()}) {
        const auto start = Clock::now();
        EXPECT_EQ(posix_io::poll_until(&watch, 1, past), 0);
        EXPECT_LT(Clock::now() - start, 1s);
    }
    ASSERT_EQ(::write(pipe.write_end.get(), "x", 1), 1);
    EXPECT_EQ(posix_io::poll_until(&watch, 1, Clock::time_point::min()), 1);
}

// ---- write_all --------------------------------------------------------------------

// A descriptor that takes at most `most` bytes a write and answers with the
// scripted failures first, where the script says.
struct ScriptedDescriptor {
    std::size_t most = 3;
    std::vector<int> failures;  // errno of the next writes, 0: take bytes
    std::string taken;
    std::size_t calls = 0;
    ssize_t write(const void *bytes, std::size_t size) {
        const int failure = calls < failures.size() ? failures[calls] : 0;
        ++calls;
        if (failure != 0) {
            errno = failure;
            return -1;
        }
        const std::size_t n = std::min(size, most);
        taken.append(static_cast<const char *>(bytes), n);
        return static_cast<ssize_t>(n);
    }
};

TEST(WriteAll, GoesOnAfterShortWritesSignalsAndAFullDescriptor) {
    const std::string text = "0123456789abcdefghij";
    ScriptedDescriptor out;
    out.failures = {EINTR, 0, EAGAIN, EINTR, EAGAIN, 0, 0, EINTR};
    int waits = 0;
    EXPECT_TRUE(posix_io::write_all(
        text.data(), text.size(), [&](const void *bytes, std::size_t size) { return out.write(bytes, size); },
        [&] { return ++waits, true; }));
    EXPECT_EQ(out.taken, text);  // every byte once, in order
    EXPECT_EQ(waits, 2);         // one wait for each time it was full, none for a signal
}

TEST(WriteAll, GivesUpWhenTheWaitSaysSoAndOnErrors) {
    const std::string text = "0123456789";
    {
        SCOPED_TRACE("the wait gives up");
        ScriptedDescriptor out;
        out.failures = {0, EAGAIN};
        EXPECT_FALSE(posix_io::write_all(
            text.data(), text.size(), [&](const void *bytes, std::size_t size) { return out.write(bytes, size); },
            [] {
                errno = ECANCELED;
                return false;
            }));
        EXPECT_EQ(errno, ECANCELED);  // as the wait left it
        EXPECT_EQ(out.taken, "012");  // nothing written after it gave up
        EXPECT_EQ(out.calls, 2u);
    }
    {
        SCOPED_TRACE("an error");
        ScriptedDescriptor out;
        out.failures = {0, EIO};
        EXPECT_FALSE(posix_io::write_all(
            text.data(), text.size(), [&](const void *bytes, std::size_t size) { return out.write(bytes, size); },
            [] { return true; }));
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(out.calls, 2u);
    }
    {
        SCOPED_TRACE("a write that takes nothing");
        ScriptedDescriptor out;
        out.most = 0;
        EXPECT_FALSE(posix_io::write_all(
            text.data(), text.size(), [&](const void *bytes, std::size_t size) { return out.write(bytes, size); },
            [] { return true; }));
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(out.calls, 1u);
    }
}

// The descriptor's own form waits in poll while a non-blocking pipe is full.
TEST(WriteAll, WaitsForRoomOnAFullNonBlockingPipe) {
    Pipe pipe;
    const std::string text(1 << 20, 'x');  // many times what a pipe holds
    std::size_t received = 0;
    std::thread reader([&] {
        char chunk[4096];
        pollfd watch{pipe.read_end.get(), POLLIN, 0};
        while (received < text.size() && posix_io::poll_until(&watch, 1, Clock::now() + 10s) > 0) {
            const ssize_t n = ::read(pipe.read_end.get(), chunk, sizeof chunk);
            if (n > 0) received += static_cast<std::size_t>(n);
        }
    });
    EXPECT_TRUE(posix_io::write_all(pipe.write_end.get(), text.data(), text.size()));
    reader.join();
    EXPECT_EQ(received, text.size());
}

}  // namespace

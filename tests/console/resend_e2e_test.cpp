// The real Tramelino stopped (SIGSTOP, as Ctrl-Z or a paused machine stops
// it) in the middle of a reading, for longer than the printer waits for an
// answer: the printer sends the unanswered frame again, and the file still
// holds the reading exactly once.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "pipe_session.h"
#include "printer_emulator.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct StopCase {
    const char *name;
    std::chrono::milliseconds stopped_for;
    std::chrono::milliseconds printer_waits;  // the printer's wait for an answer before it resends
    int printer_sends;                        // sends of one frame before it gives the reading up
    std::size_t least_resends;
    // Continued just after a copy reached the port, so the program's answer
    // goes out far from the printer's next send (an answer that crosses a
    // send on the line is the one case no receiver can tell apart).
    bool continue_after_a_copy;
};

// Bytes waiting in the port's input queue, seen through a descriptor of our own.
int waiting_in(int port) {
    int queued = -1;
    ::ioctl(port, TIOCINQ, &queued);
    return queued;
}

std::ostream &operator<<(std::ostream &out, const StopCase &c) { return out << c.name; }

class StoppedProgram : public testing::TestWithParam<StopCase> {};

TEST_P(StoppedProgram, StoresTheReadingExactlyOnce) {
    const StopCase &c = GetParam();
    TempDir dir;
    // At the line's pace the reading takes seconds: the stop falls inside it.
    emu::Printer printer({.speed = B38400, .paced = true});
    emu::ReadingOptions reading;
    reading.text_size = 12000;
    reading.answer_timeout = c.printer_waits;
    reading.max_sends = c.printer_sends;
    printer.enable_readings(reading);
    dir.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[38400]\n");
    dir.write("ports.ini", printer.slave_path() + "\n");

    PipeSession session(TRAMELINO_PROGRAM, {"leitura-x"}, dir.path(), false);
    ASSERT_TRUE(printer.wait_host_answers(4, 20s));
    session.send_signal(SIGSTOP);
    std::this_thread::sleep_for(c.stopped_for);
    if (c.continue_after_a_copy) {
        const int port = ::open(printer.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(port, 0);
        const int before = waiting_in(port);
        const auto until = std::chrono::steady_clock::now() + 4 * c.printer_waits;
        while (waiting_in(port) == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ::close(port);
    }
    session.send_signal(SIGCONT);
    ASSERT_EQ(session.wait_exit(60s), 0) << session.err();

    const std::string expected = printer.expected_reading("*15|TXT|CPWIN");
    EXPECT_TRUE(dir.read("leiturax.txt") == expected)
        << "the file holds " << dir.read("leiturax.txt").size() << " bytes, the reading " << expected.size();
    EXPECT_EQ(session.out(), "leiturax.txt " + std::to_string(expected.size()) + "\n");
    const std::vector<emu::ReadingReport> reports = printer.reading_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].completed) << reports[0].ended_by;
    // The stop made the printer resend: otherwise this proved nothing.
    EXPECT_GE(reports[0].timeouts, c.least_resends);
}

const StopCase kStops[] = {
    // Ctrl-Z for 5 s against the printer's own 3 s wait: one copy.
    {"five_seconds_one_resend", 5000ms, 3000ms, 3, 1, false},
    // A shorter wait than the stop: several copies wait in the port.
    {"two_seconds_many_resends", 2000ms, 300ms, 12, 4, true},
};

INSTANTIATE_TEST_SUITE_P(Stops, StoppedProgram, testing::ValuesIn(kStops),
                         [](const testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

}  // namespace

// The emulated printer on its pty, driven from the host's end of the line.
#include <gtest/gtest.h>

#include <time.h>

#include <thread>

#include "host_side.h"
#include "printer_emulator.h"

namespace {

using namespace std::chrono_literals;
using host_side::Bytes;
using host_side::bytes_of;
using host_side::Line;

// Frames a command the way the host sends it, with encode_frame's second argument false. The
// pacing test below passes true when it rebuilds the printer's own frames.
Bytes host_frame(const std::string &text) { return emu::encode_frame(bytes_of(text), false); }

// Gives the process's CPU time as one duration, seconds plus nanoseconds. Comparing two readings
// shows how much CPU the emulator's threads burned while the test only slept.
std::chrono::nanoseconds cpu_time() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Scripted answers are used up one per frame, in order, and the default answer covers every frame
// after that. Six frames are sent: five meet the script and the sixth gets the default NAK.
TEST(EmulatedPrinter, AnswersEachFrameAsScripted) {
    emu::Printer printer;
    EXPECT_LE(printer.slave_path().size(), 19u);
    Line host(printer.slave_path(), B9600);
    printer.script_answers({emu::Answer::Nak, emu::Answer::Silent, emu::Answer::Garbage,
                            emu::Answer::AckAfterGarbage, emu::Answer::Ack});
    // This default is what the sixth step checks, once the five scripted answers are used up.
    printer.set_default_answer(emu::Answer::Nak);

    struct Step {
        const char *name;
        bool answered;
        std::uint8_t last_byte;
    };
    // A last_byte of 0 marks the garbage step. There the reply must be non-empty yet hold no ACK,
    // NAK or STX, so a host cannot mistake it for an answer or a frame.
    const Step steps[] = {{"scripted NAK", true, emu::NAK},   {"scripted silence", false, 0},
                          {"scripted garbage", true, 0},      {"ACK after garbage", true, emu::ACK},
                          {"scripted ACK", true, emu::ACK},   {"default NAK", true, emu::NAK}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        host.write(host_frame("*46"));
        // A silent step waits only 150 ms because nothing may arrive. Answered steps allow 2 s.
        const Bytes got = host.read_some(step.answered ? 2000ms : 150ms);
        if (!step.answered) {
            EXPECT_TRUE(got.empty());
        } else if (step.last_byte == 0) {
            ASSERT_FALSE(got.empty());
            for (std::uint8_t b : got) EXPECT_TRUE(b != emu::ACK && b != emu::NAK && b != emu::STX) << int(b);
        } else {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), step.last_byte);
            // Finding the answer byte exactly once proves that the garbage sent before it held no
            // stray copy of that byte.
            EXPECT_EQ(std::count(got.begin(), got.end(), step.last_byte), 1);
        }
    }
    // All six frames are recorded as commands, whether they were answered, refused or met with
    // silence.
    ASSERT_TRUE(printer.wait_host_frames(6, 1s));
    EXPECT_EQ(printer.commands(), std::vector<std::string>(6, "*46"));
}

TEST(EmulatedPrinter, MalformedFramesAreRecordedAndRefused) {
    emu::Printer printer;
    Line host(printer.slave_path(), B9600);
    Bytes bad = host_frame("*46");
    // Flips the low bit of the checksum byte, so the frame fails its check and must draw a NAK.
    bad.back() ^= 1;
    host.write(Bytes{0x41, 0x42});  // noise before the frame is skipped
    host.write(bad);
    EXPECT_EQ(host.read_exactly(1, 2s), Bytes{emu::NAK});
    // Escapes arrive undone; an inner STX is escaped by the host, so it stays.
    host.write(host_frame(std::string("A\x02\x03\x1b" "B", 5)));
    EXPECT_EQ(host.read_exactly(1, 2s), Bytes{emu::ACK});
    ASSERT_TRUE(printer.wait_host_frames(2, 1s));
    // The refused frame is still kept as it arrived, at the head of host_frames.
    EXPECT_EQ(printer.host_frames()[0], bad);
    // host_messages holds only the decoded payload of the good frame; the refused one does not
    // appear.
    EXPECT_EQ(printer.host_messages(), (std::vector<Bytes>{{'A', 0x02, 0x03, 0x1B, 'B'}}));
}

TEST(EmulatedPrinter, AckLateComesAfterItsDelay) {
    // With late_ack at 300 ms, the first 150 ms must stay quiet and the ACK may come any time
    // within the next 3 s.
    emu::Printer printer({.late_ack = 300ms});
    Line host(printer.slave_path(), B9600);
    printer.script_answers({emu::Answer::AckLate});
    host.write(host_frame("*46"));
    EXPECT_TRUE(host.read_some(150ms).empty());
    EXPECT_EQ(host.read_exactly(1, 3s), Bytes{emu::ACK});
}

// A host at 9600 talking to a printer set for 19200: the bytes arrive raw but are neither framed
// nor answered. Once the host switches speed, the same probe is ACKed.
TEST(EmulatedPrinter, IgnoresTrafficAtAnotherSpeed) {
    emu::Printer printer({.speed = B19200});
    Line host(printer.slave_path(), B9600);
    const Bytes probe = host_frame("*46");
    host.write(probe);
    host.write_byte(emu::ACK);
    // The count includes the lone ACK after the probe. Both arrived, so the empty frame and answer
    // lists below come from the speed mismatch, not from reading too early.
    ASSERT_TRUE(printer.wait_raw_bytes(probe.size() + 1, 2s));
    EXPECT_TRUE(host.read_some(150ms).empty());
    EXPECT_TRUE(printer.host_frames().empty());
    EXPECT_TRUE(printer.host_answers().empty());
    // One send with a 50 ms wait, and no host answer at a matching speed, ends as Unanswered.
    EXPECT_EQ(printer.send_message("x", {.max_sends = 1, .answer_timeout = 50ms}),
              emu::Printer::Outcome::Unanswered);
    EXPECT_TRUE(host.read_some(100ms).empty());

    host.set_speed(B19200);
    host.write(probe);
    EXPECT_EQ(host.read_exactly(1, 2s), Bytes{emu::ACK});
    // The slave's termios shows the 19200 the host set on its end.
    const termios seen = printer.slave_settings();
    EXPECT_EQ(cfgetospeed(&seen), B19200);
}

// The test plays the host: it answers the printer's sends as each case says.
struct SendCase {
    const char *name;
    // A zero in this list makes the host thread skip its answer for that send. sends is the number
    // of frames the host must see.
    std::vector<std::uint8_t> host_answers;  // 0: stay silent
    emu::Printer::Outcome outcome;
    std::size_t sends;
};

// Each send waits up to 300 ms for an answer, and a NAK or silence makes the printer send the same
// frame again. With these options, three NAKs end in Refused after three sends.
TEST(EmulatedPrinter, SendsStopAndWaitAndResends) {
    const SendCase cases[] = {
        {"ACK at once", {emu::ACK}, emu::Printer::Outcome::Acked, 1},
        {"NAK NAK ACK", {emu::NAK, emu::NAK, emu::ACK}, emu::Printer::Outcome::Acked, 3},
        {"NAK three times", {emu::NAK, emu::NAK, emu::NAK}, emu::Printer::Outcome::Refused, 3},
        {"silence then ACK", {0, emu::ACK}, emu::Printer::Outcome::Acked, 2},
    };
    // The message mixes a record marker, control bytes (STX, DLE, ESC, ACK) and a run of 'a's.
    // Framing must escape them and run-length coding may shorten the run, yet every frame must
    // decode back to these exact bytes.
    const Bytes message = {'!', 0x02, 0x10, 0x1B, 0x06, 'a', 'a', 'a', 'a'};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        emu::Printer printer;
        Line host(printer.slave_path(), B9600);
        std::vector<Bytes> seen;
        // For each scripted answer the thread reads until the cutter yields at least one whole
        // frame, keeps it, then answers or stays silent.
        std::thread host_thread([&] {
            host_side::FrameCutter cutter;
            for (std::uint8_t answer : c.host_answers) {
                std::vector<Bytes> frames;
                while (frames.empty()) {
                    const Bytes got = host.read_some(3s);
                    // After 3 s with no bytes the printer has stopped sending, so the thread
                    // returns and the join cannot hang.
                    if (got.empty()) return;
                    frames = cutter.feed(got);
                }
                seen.insert(seen.end(), frames.begin(), frames.end());
                if (answer) host.write_byte(answer);
            }
        });
        const auto outcome = printer.send_message(message, {.run_length = true, .answer_timeout = 300ms});
        // Joining before the checks means seen is no longer written while it is read.
        host_thread.join();
        EXPECT_EQ(outcome, c.outcome);
        ASSERT_EQ(seen.size(), c.sends);
        for (const auto &frame : seen) EXPECT_EQ(emu::decode_printer_frame(frame), message);
    }
}

TEST(EmulatedPrinter, RecordsLoneAnswersAndTimesThem) {
    emu::Printer printer;
    Line host(printer.slave_path(), B9600);
    // Lone ACK and NAK bytes outside a frame are recorded as answers; the 'z' is not.
    host.write(Bytes{emu::ACK, 'z', emu::NAK});
    ASSERT_TRUE(printer.wait_host_answers(2, 2s));
    EXPECT_EQ(printer.host_answers(), (Bytes{emu::ACK, emu::NAK}));

    std::thread host_thread([&] {
        // Waits for the five bytes of the framed "ok" (STX, two letters, ETX, checksum) before
        // answering, so the ACK comes after the whole frame.
        if (!host.read_exactly(5, 2s).empty()) host.write_byte(emu::ACK);
    });
    const auto elapsed = printer.time_to_answer(emu::encode_frame(bytes_of("ok"), false), 2s);
    host_thread.join();
    ASSERT_TRUE(elapsed.has_value());
    EXPECT_LT(*elapsed, 2s);
    // A bare byte that draws no answer yields no time once 50 ms pass.
    EXPECT_FALSE(printer.time_to_answer(Bytes{'q'}, 50ms).has_value());
}

TEST(EmulatedPrinter, AllByteValuesCrossUnchanged) {
    emu::Printer printer;
    Line host(printer.slave_path(), B9600);
    // All 256 byte values are sent both ways. The raw line settings must pass every value through
    // untranslated.
    Bytes every(256);
    for (int i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(i);
    printer.send_raw(every);
    EXPECT_EQ(host.read_exactly(256, 2s), every);
    host.write(every);
    ASSERT_TRUE(printer.wait_raw_bytes(256, 2s));
    EXPECT_EQ(printer.raw_from_host(), every);
}

TEST(EmulatedPrinter, QuietWhileTheHostHasTheLineClosed) {
    emu::Printer printer;
    { Line host(printer.slave_path(), B9600); }
    const auto before = cpu_time();
    std::this_thread::sleep_for(300ms);
    // Under 50 ms of CPU during a 300 ms sleep shows the emulator does not spin while the host's
    // end is closed.
    EXPECT_LT(cpu_time() - before, 50ms);
    // Settings survive the close, and a reopened line works.
    Line host(printer.slave_path(), B9600);
    host.write(host_frame("*46"));
    EXPECT_EQ(host.read_exactly(1, 2s), Bytes{emu::ACK});
}

TEST(EmulatedPrinter, HangupEndsTheHostsLine) {
    emu::Printer printer;
    Line host(printer.slave_path(), B9600);
    printer.hangup();
    EXPECT_TRUE(printer.hung_up());
    bool hung_up = false;
    // The host's read reports the hangup through EIO, end of file or POLLHUP.
    host.read_some(2s, &hung_up);
    EXPECT_TRUE(hung_up);
    // After the hangup a send goes unanswered rather than failing in some other way.
    EXPECT_EQ(printer.send_message("x", {.max_sends = 1, .answer_timeout = 50ms}),
              emu::Printer::Outcome::Unanswered);
}

TEST(EmulatedPrinter, SeveralPrintersServeAtOnce) {
    // Two printers on different ptys and at different speeds must each answer their own host.
    emu::Printer a, b({.speed = B115200});
    EXPECT_NE(a.slave_path(), b.slave_path());
    Line host_a(a.slave_path(), B9600), host_b(b.slave_path(), B115200);
    host_a.write(host_frame("*46"));
    host_b.write(host_frame("*46"));
    EXPECT_EQ(host_a.read_exactly(1, 2s), Bytes{emu::ACK});
    EXPECT_EQ(host_b.read_exactly(1, 2s), Bytes{emu::ACK});
}

}  // namespace

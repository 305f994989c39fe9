// The printer's resends: a frame sent again because our answer was late is
// answered once and delivered once; the same text sent again after our
// answer is new and delivered again. The link is held the way a stopped
// process is held: its receive thread waits in the read seam while the
// printer's bytes pile up in the port's input queue.
#include "link_fixture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <future>
#include <string>
#include <thread>

namespace {

constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;

// The receive thread waits here, between poll and read, while the gate is shut.
class ReadGate {
public:
    static void shut() {
        std::lock_guard lock(mutex_);
        shut_ = true;
    }
    static void open() {
        {
            std::lock_guard lock(mutex_);
            shut_ = false;
        }
        changed_.notify_all();
    }
    static void hook(int) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [] { return !shut_; });
    }

private:
    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline bool shut_ = false;
};

Bytes printer_frame(const std::string &text) { return emu::encode_frame(Bytes(text.begin(), text.end()), false); }

Bytes damaged(Bytes frame) {
    frame.back() ^= 0x5A;
    return frame;
}

Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

class ResendTest : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        qvcom_seam::port_read_hook = ReadGate::hook;
    }
    void TearDown() override {
        ReadGate::open();
        LinkFixture::TearDown();
        qvcom_seam::port_read_hook = nullptr;
    }

    // Bytes the link has not read yet, in its port's input queue.
    static int waiting_in_port() {
        int queued = -1;
        ::ioctl(main_data.load()->port.get(), TIOCINQ, &queued);
        return queued;
    }
    // Waits until `count` bytes wait in the port: the printer's bytes have
    // reached it, and the link has not read them.
    static bool port_holds(int count, std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (waiting_in_port() < count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST_F(ResendTest, CopiesThatArrivedBeforeTheAnswerAreCoveredByIt) {
    ASSERT_EQ(open_link(), 1);
    const Bytes frame = printer_frame("LINHA 1\r\n");
    const Bytes other = printer_frame("LINHA 2\r\n");
    const Bytes marker = printer_frame("Z");
    const std::size_t half = frame.size() / 2;
    struct Case {
        const char *name;
        std::vector<Bytes> while_held;  // reach the port while the link is held
        Bytes held_answers;             // the link's answers once it is let go
        std::vector<Bytes> then;        // sent afterwards, each after the answers so far
        Bytes answers;                  // every answer, the marker's ACK not counted
        std::string delivered;
    };
    const Case cases[] = {
        {"three copies of one frame", {frame, frame, frame}, {ACK}, {}, {ACK}, "LINHA 1\r\n"},
        {"a copy the line damaged", {frame, damaged(frame)}, {ACK}, {}, {ACK}, "LINHA 1\r\n"},
        // The printer takes the NAK for the good copy it sent before the NAK
        // reached it, and sends the frame once more: that send is delivered.
        {"a bad copy, then a good one sent before the NAK", {damaged(frame), frame}, {NAK}, {frame},
         {NAK, ACK}, "LINHA 1\r\n"},
        {"a copy still arriving when the answer went out",
         {frame, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half))}, {ACK},
         {Bytes(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end())}, {ACK}, "LINHA 1\r\n"},
        // Only a copy of the frame answered is covered: anything else that
        // passes the check is delivered rather than lost.
        {"a different frame waiting behind", {frame, other}, {ACK, ACK}, {}, {ACK, ACK}, "LINHA 1\r\nLINHA 2\r\n"},
        // The same text after our answer is the printer's next frame (two
        // equal lines): a rule that only compared bytes would lose it.
        {"the same frame after each answer", {}, {}, {frame, frame, frame}, {ACK, ACK, ACK},
         "LINHA 1\r\nLINHA 1\r\nLINHA 1\r\n"},
        {"a good resend after a NAK", {}, {}, {damaged(frame), frame}, {NAK, ACK}, "LINHA 1\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        printer_.clear_records();
        announcements.clear();

        ReadGate::shut();
        int held = 0;
        for (const Bytes &bytes : c.while_held) {
            printer_.send_raw(bytes);
            held += static_cast<int>(bytes.size());
        }
        ASSERT_TRUE(port_holds(held));
        ReadGate::open();
        ASSERT_TRUE(printer_.wait_host_answers(c.held_answers.size(), 5s));

        for (const Bytes &bytes : c.then) {
            printer_.send_raw(bytes);
            // Wait for this step's answer, if it gets one: an answer more
            // than expected fails the comparison below.
            const std::size_t before = printer_.host_answers().size();
            printer_.wait_host_answers(std::min(before + 1, c.answers.size()), 2s);
        }
        printer_.send_raw(marker);
        ASSERT_TRUE(printer_.wait_host_answers(c.answers.size() + 1, 5s));
        ASSERT_TRUE(announcements.wait_total(static_cast<int>(c.delivered.size()) + 1));

        Bytes answers = c.answers;
        answers.push_back(ACK);
        EXPECT_EQ(printer_.host_answers(), answers);
        Bytes delivered = text_bytes(c.delivered);
        delivered.push_back('Z');
        EXPECT_EQ(take_delivered(), delivered);
    }
}

// An answer that cannot be written leaves the printer without it: it sends
// the frame again, and only a copy that was answered may be delivered.
// Here the port's output is stopped, so the answer waits for the line, and
// the line drops meanwhile: the write fails, and the frame, though sound,
// reaches nobody.
TEST_F(ResendTest, AFrameWhoseAnswerWasNotWrittenIsNotDelivered) {
    ASSERT_EQ(open_link(), 1);
    const Bytes frame = printer_frame("LINHA 1\r\n");
    ASSERT_EQ(::tcflow(main_data.load()->port.get(), TCOOFF), 0);
    ReadGate::shut();
    printer_.send_raw(frame);
    ASSERT_TRUE(port_holds(static_cast<int>(frame.size())));
    ReadGate::open();
    // The receive thread has taken the frame and passed it on.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (waiting_in_port() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting_in_port(), 0);
    printer_.hangup();
    // A delivery would follow the failed write at once.
    EXPECT_FALSE(announcements.wait_total(1, 1s));
    EXPECT_TRUE(printer_.host_answers().empty());
    EXPECT_TRUE(take_delivered().empty());
}

// The printer's own resend timer: it sends the frame, waits for the answer,
// sends it again. Held past three sends, the link answers once, and the
// printer takes that answer as the one it waited for.
TEST_F(ResendTest, PrinterResendingAfterItsTimeoutGetsOneAnswer) {
    ASSERT_EQ(open_link(), 1);
    const std::string text = "TOTAL GERAL 1.234,56\r\n";
    const Bytes frame = printer_frame(text);
    emu::Printer::SendOptions options;
    options.answer_timeout = 150ms;
    options.max_sends = 10;

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        printer_.clear_records();
        ReadGate::shut();
        auto sent = std::async(std::launch::async, [&] { return printer_.send_message(text, options); });
        // Three sends have reached the port while the link was held.
        ASSERT_TRUE(port_holds(3 * static_cast<int>(frame.size())));
        ReadGate::open();
        ASSERT_EQ(sent.get(), emu::Printer::Outcome::Acked);
        // Nothing more follows the one answer.
        printer_.send_raw(printer_frame("Z"));
        ASSERT_TRUE(printer_.wait_host_answers(2, 5s));
        ASSERT_TRUE(announcements.wait_total(static_cast<int>(round * (text.size() + 1))));
        EXPECT_EQ(printer_.host_answers(), (Bytes{ACK, ACK}));
    }
    // The second round's text is new: it came after the first one's answer.
    EXPECT_EQ(take_delivered(), text_bytes(text + "Z" + text + "Z"));
}

// A taker that stops taking the bytes fills the delivery pipe; the manager
// then waits, answers nothing, and the printer resends. When the taker comes
// back, the reading is there exactly once.
TEST_F(ResendTest, SlowTakerGetsTheReadingExactlyOnce) {
    ASSERT_EQ(open_link(), 1);
    emu::ReadingOptions reading;
    // Far more than the delivery pipe holds (64 KiB): it fills within the
    // taker's pause.
    reading.text_size = 150000;
    // A long wait for an answer: the taker's return seldom meets one of the
    // printer's sends on the line (the one case no receiver can judge).
    reading.answer_timeout = 1000ms;
    reading.max_sends = 5;
    printer_.enable_readings(reading);
    const std::string command = "*15|TXT|CPWIN";
    ASSERT_EQ(enviar_mensagem(command.c_str()), 1);

    // The pipe is full well before the printer's first wait runs out.
    std::this_thread::sleep_for(2500ms);
    Bytes taken;
    for (;;) {
        Bytes some(kFrameCapacity);
        const int n = receber_mensagem(some.data(), static_cast<int>(some.size()), 10);
        ASSERT_GE(n, 0);
        taken.insert(taken.end(), some.begin(), some.begin() + n);
        if (n == 0 && printer_.wait_reading_done(0ms)) break;
    }
    const Bytes rest = take_delivered();
    taken.insert(taken.end(), rest.begin(), rest.end());

    const auto reports = printer_.reading_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].completed) << reports[0].ended_by;
    EXPECT_GT(reports[0].timeouts, 0u) << "the printer never had to resend: the taker did not hold the link up";
    const Bytes expected = printer_.reading_stream(command);
    EXPECT_EQ(taken.size(), expected.size());
    EXPECT_TRUE(taken == expected);
}

}  // namespace

// Sending frames and taking delivered bytes, against the emulated printer.
#include "link_fixture.h"

#include <algorithm>
#include <array>
#include <barrier>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

// Every test in this fixture starts with an open link. The ASSERT in SetUp stops the test body
// from running if open_link does not return 1.
class ExchangeTest : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        ASSERT_EQ(open_link(), 1);
    }
};

Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// A plain TEST with no fixture never opens the link, so every exchange call must fail with
// QVCOM_ERRO_SEM_LINK.
TEST(ExchangeWithoutLink, NothingIsSentOrTaken) {
    const unsigned char data[] = {0x41};
    unsigned char buffer[8];
    struct Call {
        const char *name;
        std::function<int()> call;
    };
    // Wrapping each call in std::function lets one loop check all four calls the same way.
    const Call calls[] = {
        {"enviar_dados", [&] { return enviar_dados(data, 1); }},
        {"enviar_mensagem", [] { return enviar_mensagem("*15"); }},
        {"receber_mensagem", [&] { return receber_mensagem(buffer, sizeof buffer, 10); }},
        {"end_reception", [] { return end_reception(); }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        // The error is reset before each call, so QVCOM_ERRO_SEM_LINK must come from that call and
        // not from the one before it.
        set_last_error(QVCOM_ERRO_NENHUM);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(last_error(), QVCOM_ERRO_SEM_LINK);
    }
}

TEST_F(ExchangeTest, ResendsAfterNakAtMostThreeSends) {
    // A 300 ms answer window keeps the silent cases from waiting the real 4 to 5 seconds.
    qvcom_seam::set_answer_window(300ms);
    using emu::Answer;
    struct Case {
        const char *name;
        std::vector<Answer> answers;
        int result;
        std::size_t sends;
        int reason;
    };
    // A NAK triggers a resend, up to three sends in all. Silence or garbage ends the call with no
    // resend. In "NAK three times" the scripted ACK is never reached.
    const Case cases[] = {
        {"ACK", {Answer::Ack}, 1, 1, QVCOM_ERRO_NENHUM},
        {"ACK after other bytes", {Answer::AckAfterGarbage}, 1, 1, QVCOM_ERRO_NENHUM},
        {"NAK, NAK, ACK", {Answer::Nak, Answer::Nak, Answer::Ack}, 1, 3, QVCOM_ERRO_NENHUM},
        {"NAK three times", {Answer::Nak, Answer::Nak, Answer::Nak, Answer::Ack}, 0, 3, QVCOM_ERRO_NAK},
        {"silence: no resend", {Answer::Silent, Answer::Ack}, 0, 1, QVCOM_ERRO_SEM_RESPOSTA},
        {"garbage is no answer", {Answer::Garbage, Answer::Ack}, 0, 1, QVCOM_ERRO_SEM_RESPOSTA},
        {"NAK, then silence", {Answer::Nak, Answer::Silent, Answer::Ack}, 0, 2, QVCOM_ERRO_SEM_RESPOSTA},
    };
    const Bytes message = text_bytes("*15|TXT|CPWIN");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        printer_.clear_records();
        printer_.script_answers(c.answers);
        EXPECT_EQ(enviar_dados(message.data(), static_cast<int>(message.size())), c.result);
        EXPECT_EQ(last_error(), c.reason);

        // The emulator may record frames after the call has returned, so the test waits up to 2 s
        // for the expected count and then checks that there are no extra frames.
        ASSERT_TRUE(printer_.wait_host_frames(c.sends, 2s));
        const auto frames = printer_.host_frames();
        EXPECT_EQ(frames.size(), c.sends);
        for (const auto &frame : frames) EXPECT_EQ(frame, frames.front()) << "every send is the same frame";
        EXPECT_EQ(printer_.host_messages().front(), message);
        // Clearing the script drops answers this case left unused, such as the trailing ACK, so
        // the next case does not start with them.
        printer_.script_answers({});
    }
}

// The real window: whole seconds of a monotonic clock plus five, 4 to 5 s.
TEST_F(ExchangeTest, SilenceCostsOneSendAndOneRealWindow) {
    // The window is not shortened here, so the test measures the real answer window.
    printer_.set_default_answer(emu::Answer::Silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(enviar_mensagem("*46"), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(last_error(), QVCOM_ERRO_SEM_RESPOSTA);
    // The bounds allow some margin around the 4 to 5 s window for clock and scheduling
    // differences.
    EXPECT_GE(waited, 3900ms);
    EXPECT_LT(waited, 7s);
    EXPECT_EQ(printer_.host_frames().size(), 1u);
}

TEST_F(ExchangeTest, FramesWhatItSends) {
    // A null pointer with length 0 still sends a frame: STX, ETX and a checksum of 0x02 + 0x03 =
    // 0x05.
    ASSERT_EQ(enviar_dados(nullptr, 0), 1);
    ASSERT_EQ(enviar_mensagem("*15"), 1);
    const auto frames = printer_.host_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Bytes{0x02, 0x03, 0x05}));
    // 0x02 + 0x2A + 0x31 + 0x35 + 0x03 = 149, which is 0x95.
    EXPECT_EQ(frames[1], (Bytes{0x02, 0x2A, 0x31, 0x35, 0x03, 0x95})) << "the text's NUL is not sent";
}

TEST_F(ExchangeTest, RefusesAMessageTooLongForOneFrame) {
    // Each 0x02 is escaped into two bytes: 599 × 2 + STX + ETX + checksum = 1201, one byte over
    // the 1200-byte frame.
    const Bytes too_long(599, 0x02);  // 1201 bytes once escaped
    EXPECT_EQ(enviar_dados(too_long.data(), static_cast<int>(too_long.size())), 0);
    EXPECT_EQ(last_error(), QVCOM_ERRO_MENSAGEM_LONGA);
    const std::string long_text(1300, 'A');
    EXPECT_EQ(enviar_mensagem(long_text.c_str()), 0);
    EXPECT_EQ(last_error(), QVCOM_ERRO_MENSAGEM_LONGA);

    // 598 × 2 + 3 = 1199 fits, which shows the limit is exactly the frame buffer.
    const Bytes longest(598, 0x02);
    EXPECT_EQ(enviar_dados(longest.data(), static_cast<int>(longest.size())), 1);
    // Only the longest message reached the printer; neither refused message sent any bytes.
    ASSERT_EQ(printer_.host_messages().size(), 1u) << "nothing of the refused messages went out";
    EXPECT_EQ(printer_.host_messages()[0], longest);
}

// Two 550-byte messages deliver 1100 bytes. A capacity of 1024 takes 1024 of them in the first
// call and the remaining 76 in the next, in order.
TEST_F(ExchangeTest, TakesAtMostTheCapacityAndLosesNothing) {
    Bytes first(550), second(550);
    for (std::size_t i = 0; i < 550; ++i) {
        first[i] = static_cast<std::uint8_t>(i * 7);
        second[i] = static_cast<std::uint8_t>(255 - i);
    }
    ASSERT_EQ(printer_.send_message(first), emu::Printer::Outcome::Acked);
    ASSERT_EQ(printer_.send_message(second), emu::Printer::Outcome::Acked);
    // The test waits until all 1100 bytes have been announced, so both takes find the data already
    // there.
    ASSERT_TRUE(announcements.wait_total(1100));

    constexpr unsigned char kGuard = 0xEE;
    std::array<unsigned char, 1100> buffer;
    buffer.fill(kGuard);
    // The buffer has 1100 bytes but only 1024 are offered, so bytes 1024 to 1099 must keep the
    // guard value.
    ASSERT_EQ(receber_mensagem(buffer.data(), 1024, 10), 1024);
    EXPECT_TRUE(std::all_of(buffer.begin() + 1024, buffer.end(), [](unsigned char b) { return b == kGuard; }));
    Bytes taken(buffer.begin(), buffer.begin() + 1024);

    ASSERT_EQ(receber_mensagem(buffer.data(), 1024, 10), 76);
    taken.insert(taken.end(), buffer.begin(), buffer.begin() + 76);

    Bytes sent;
    sent.reserve(first.size() + second.size());
    sent.insert(sent.end(), first.begin(), first.end());
    sent.insert(sent.end(), second.begin(), second.end());
    // The bytes taken across both calls, joined together, equal both messages in the order they
    // were sent.
    EXPECT_EQ(taken, sent);
    // An empty pipe gives 0 with no error, which tells it apart from the failures that return 0
    // with a reason set.
    EXPECT_EQ(receber_mensagem(buffer.data(), 1024, 10), 0) << "empty pipe";
    EXPECT_EQ(last_error(), QVCOM_ERRO_NENHUM);
}

TEST_F(ExchangeTest, SecondsDoNotChangeWhatIsTaken) {
    unsigned char buffer[64];
    // Zero and negative counts are included to show that the seconds value never changes what is
    // taken from bytes already waiting.
    for (int seconds : {0, 3, 10, -7}) {
        SCOPED_TRACE(seconds);
        const std::string text = "resposta " + std::to_string(seconds);
        // Clearing the announcements lets wait_total count only this message's bytes.
        announcements.clear();
        ASSERT_EQ(printer_.send_message(text), emu::Printer::Outcome::Acked);
        ASSERT_TRUE(announcements.wait_total(static_cast<int>(text.size())));
        ASSERT_EQ(receber_mensagem(buffer, sizeof buffer, seconds), static_cast<int>(text.size()));
        EXPECT_EQ(std::string(buffer, buffer + text.size()), text);
        EXPECT_EQ(receber_mensagem(buffer, sizeof buffer, seconds), 0);
    }

    // A count whose hundredfold is no positive 32-bit number is refused
    // without taking anything.
    announcements.clear();
    ASSERT_EQ(printer_.send_message("fica"), emu::Printer::Outcome::Acked);
    ASSERT_TRUE(announcements.wait_total(4));
    // INT_MAX / 50 = 42949672, and one hundred times that is 4294967200, which is above INT_MAX,
    // so the call is refused and the four bytes stay.
    EXPECT_EQ(receber_mensagem(buffer, sizeof buffer, INT_MAX / 50), 0);
    // The bytes left by the refused call are all still there.
    EXPECT_EQ(receber_mensagem(buffer, sizeof buffer, 10), 4);
}

// Two threads sending at once: one send (with its resends) finishes before
// the other begins, so the printer sees each call's frames together.
TEST_F(ExchangeTest, ConcurrentSendsTakeTurns) {
    // With every answer a NAK, each call sends three frames and fails, which makes each call's
    // group of frames easy to see.
    qvcom_seam::set_answer_window(300ms);
    printer_.set_default_answer(emu::Answer::Nak);
    const std::array<std::string, 2> texts = {"*15|TXT|CPWIN", "*19|TXT|CPWIN"};
    // The barrier releases both threads together, so their sends really overlap in time.
    std::barrier start(2);
    // Starting at -1 shows that a thread never stored its result.
    std::array<int, 2> results{-1, -1};
    auto send = [&](int who) {
        start.arrive_and_wait();
        results[who] = enviar_mensagem(texts[who].c_str());
    };
    std::thread one(send, 0), two(send, 1);
    one.join();
    two.join();
    EXPECT_EQ(results, (std::array<int, 2>{0, 0}));

    // Two calls of three sends each give six commands. The first three equal, the last three equal
    // and the two groups different means the calls were not interleaved.
    const auto commands = printer_.commands();
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[0], commands[1]);
    EXPECT_EQ(commands[1], commands[2]);
    EXPECT_EQ(commands[3], commands[4]);
    EXPECT_EQ(commands[4], commands[5]);
    EXPECT_NE(commands[0], commands[3]);
}

}  // namespace

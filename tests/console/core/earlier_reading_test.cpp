// The capture core against a printer that streams, in-process: what the
// printer still sends of an earlier reading never enters a new reading's
// file (the command waits for that reading's end, which only a parser that
// kept its place can see), the operator can give the wait up, and a printer
// that never pauses still leaves room for the screen and the stop request.
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/audit.h"
#include "menu/capture_screens.h"
#include "qvcom.h"
#include "scripted_console.h"
#include "temp_dir.h"
#include "core/wakeup.h"
#include "core/printer_line.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plays the printer and its link: what it sends arrives one piece at a
// time, the next one whenever a fetch has found nothing left, with a
// notification as `callback` gives it. A command starts its reading behind
// whatever is still to arrive, as a printer carries out a command after the
// reading it is printing.
class StreamingPrinter {
public:
    explicit StreamingPrinter(std::atomic<int> &flag) : flag_(flag) {}

    std::deque<std::string> pieces;                          // still to arrive
    std::map<std::string, std::vector<std::string>> readings;  // by command
    std::function<void(const std::string &piece)> on_piece;    // after a piece arrived

    struct Send {
        std::string command;
        std::size_t pieces_left;  // of what was arriving when it went out
    };
    const std::vector<Send> &sends() const { return sends_; }

    LinkCalls calls() {
        return {[this](const void *data, int length) {
                    const std::string command(static_cast<const char *>(data), static_cast<std::size_t>(length));
                    sends_.push_back({command, pieces.size() + (waiting_.empty() ? 0 : 1)});
                    for (const std::string &piece : readings[command]) pieces.push_back(piece);
                    return 1;
                },
                [this](void *buffer, int capacity, int) {
                    if (waiting_.empty()) {
                        arrive();
                        return 0;
                    }
                    const std::size_t n = std::min(waiting_.size(), static_cast<std::size_t>(capacity));
                    std::memcpy(buffer, waiting_.data(), n);
                    waiting_.erase(0, n);
                    return static_cast<int>(n);
                },
                [] { return QVCOM_ERRO_NENHUM; }, wakeup_.fd(), {}, {}, {}, {}};
    }

    // The first piece arrives, as the printer's bytes before anyone asked.
    void arrive() {
        if (pieces.empty()) return;
        waiting_ = pieces.front();
        pieces.pop_front();
        flag_.store(static_cast<int>(waiting_.size()));
        wakeup_.signal();
        if (on_piece) on_piece(waiting_);
    }

private:
    std::atomic<int> &flag_;
    std::string waiting_;
    std::vector<Send> sends_;
    WakeUp wakeup_;
};

const std::string kWaitingScreen = "\033[H\033[2J\n\n\n\tO ECF ainda esta enviando uma leitura anterior.";

class EarlierReading : public testing::Test {
protected:
    ~EarlierReading() override { clear_stop_request(); }

    TempDir dir;
    std::atomic<int> flag{0};
    StreamingPrinter printer{flag};
};

TEST_F(EarlierReading, TheCommandWaitsForTheEndOfTheReadingThatIsArriving) {
    // Bytes the printer sends before the command: a reading that began
    // elsewhere. Its end marker lets the command go out.
    printer.pieces = {">1tail one\r\n", "tail two\r\n", "tail three\r\n+"};
    printer.readings["*15|TXT|CPWIN"] = {">1X\r\n", "+"};
    printer.arrive();
    PrinterLine line(printer.calls(), fast_limits(), flag, true);
    ScriptedConsole terminal("\n");
    CaptureScreens screens(terminal.console());
    const CaptureResult result = perform_capture(screens, line, 5, "*15|TXT|CPWIN");
    EXPECT_EQ(result.end, CaptureEnd::completed);
    ASSERT_EQ(printer.sends().size(), 1u);
    EXPECT_EQ(printer.sends()[0].pieces_left, 0u);
    EXPECT_EQ(dir.read("leiturax.txt"), "X\r\n");
    EXPECT_GE(count_of(terminal.output(), kWaitingScreen), 1);
}

TEST_F(EarlierReading, ACaptureLeftMidRecordHandsItsPlaceOver) {
    // The X reading is cancelled right after a chunk that ends two bytes
    // into a record's header; the next byte of that header, arriving alone,
    // is a "+". Only a parser that knows it is inside a header sees that
    // this is no end marker: the parameter reading goes out after the real
    // one.
    printer.readings["*15|TXT|CPWIN"] = {">1abc\r\n!0", "+", "234567890rest\r\n", "+"};
    printer.readings["*19|TXT|CPWIN"] = {">1P\r\n+"};
    printer.on_piece = [](const std::string &piece) {
        if (piece.ends_with("!0")) request_stop(SIGINT);
    };
    PrinterLine line(printer.calls(), fast_limits(), flag, true);
    {
        ScriptedConsole terminal("\n");
        CaptureScreens screens(terminal.console());
        EXPECT_EQ(perform_capture(screens, line, 5, "*15|TXT|CPWIN").end, CaptureEnd::stopped);
    }
    clear_stop_request();
    printer.on_piece = nullptr;
    ScriptedConsole terminal("\n");
    CaptureScreens screens(terminal.console());
    const CaptureResult result = perform_capture(screens, line, 6, "*19|TXT|CPWIN");
    EXPECT_EQ(result.end, CaptureEnd::completed);
    ASSERT_EQ(printer.sends().size(), 2u);
    EXPECT_EQ(printer.sends()[1].pieces_left, 0u);
    EXPECT_EQ(dir.read("leiturap.txt"), "P\r\n");
    EXPECT_EQ(dir.read("leiturax_parcial.txt"), "abc\r\n");
}

TEST_F(EarlierReading, TheOperatorCanGiveTheWaitUp) {
    // A reading that never ends while the operator watches: "C" + ENTER
    // goes back without sending anything or touching a file.
    printer.pieces = {">1tail\r\n"};
    printer.arrive();
    dir.write("leiturax.txt", "previous reading");
    int typed[2];
    ASSERT_EQ(pipe(typed), 0);
    FILE *input = fdopen(typed[0], "r");
    ScriptedConsole terminal("");
    Console con = terminal.console();
    con.in = input;
    ASSERT_EQ(write(typed[1], "C\n", 2), 2);
    // Nothing more is typed: the question after the cancel meets the end
    // of the input.
    close(typed[1]);
    PrinterLine line(printer.calls(), fast_limits(), flag, true);
    CaptureScreens screens(con);
    const auto start = Clock::now();
    const CaptureResult result = perform_capture(screens, line, 5, "*15|TXT|CPWIN");
    EXPECT_LT(Clock::now() - start, 1500ms);  // not the 2-second silence
    EXPECT_EQ(result.end, CaptureEnd::gave_up_waiting);
    EXPECT_FALSE(result.sent);
    EXPECT_TRUE(printer.sends().empty());
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading");
    EXPECT_FALSE(dir.exists("leiturax_parcial.txt"));
    EXPECT_EQ(count_of(terminal.output(), kWaitingScreen), 1);
    fclose(input);
}

TEST_F(EarlierReading, TheWaitShowsBytesArrivingAndCountsItsTimeLeftFromTheLastByte) {
    // The earlier reading goes on for 2.5 s, a piece every 100 ms, then
    // stops without its end marker; the silence limit is 2 s. While bytes
    // come, the time left stays at the whole limit, also once the wait has
    // lasted that long; once they stop it runs down, and the wait ends 2 s
    // after the last byte.
    printer.pieces = {">1tail\r\n"};
    for (int i = 0; i < 25; ++i) printer.pieces.push_back("line of the earlier reading\r\n");
    printer.readings["*15|TXT|CPWIN"] = {">1X\r\n+"};
    printer.on_piece = [](const std::string &) { std::this_thread::sleep_for(100ms); };
    printer.arrive();
    CaptureLimits limits = fast_limits();
    limits.cycle = 100ms;
    PrinterLine line(printer.calls(), limits, flag, true);
    ScriptedConsole terminal("\n");
    CaptureScreens screens(terminal.console());
    const auto start = Clock::now();
    const CaptureResult result = perform_capture(screens, line, 5, "*15|TXT|CPWIN");
    EXPECT_GE(Clock::now() - start, 4s);
    EXPECT_EQ(result.end, CaptureEnd::completed);
    EXPECT_EQ(dir.read("leiturax.txt"), "X\r\n");
    const std::string screen = terminal.output();
    // Two seconds into the wait, bytes still arriving: two seconds left.
    const std::regex arriving(
        "Recebidos: ([0-9]+) bytes em 0:02\nChegando dados \\(ultimo byte ha 0:00\\)\\.\n"
        "Se nada mais chegar, a espera termina em 0:02 \\(0:02 apos o ultimo byte\\)\\.\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(screen, found, arriving)) << screen.substr(screen.size() > 3000 ? screen.size() - 3000 : 0);
    EXPECT_GT(std::stoul(found[1].str()), 10u * 29u);  // the pieces that kept coming
    // Once they stopped: the silence so far and what is left of it.
    EXPECT_NE(screen.find("Sem novos dados ha 0:01.\nSe nada mais chegar, a espera termina em 0:01 (0:02 apos o "
                          "ultimo byte).\n"),
              std::string::npos);
    EXPECT_EQ(screen.find("Sem novos dados, a espera termina"), std::string::npos);
}

TEST_F(EarlierReading, SilenceEndsTheWait) {
    // No end marker comes: once the line has been silent for the limit, the
    // earlier reading counts as over and the command goes out.
    printer.pieces = {">1tail\r\n"};
    printer.readings["*15|TXT|CPWIN"] = {">1X\r\n+"};
    printer.arrive();
    CaptureLimits limits = fast_limits();
    limits.silence_after_ack = 200ms;
    PrinterLine line(printer.calls(), limits, flag, true);
    ScriptedConsole terminal("\n");
    CaptureScreens screens(terminal.console());
    const auto start = Clock::now();
    const CaptureResult result = perform_capture(screens, line, 5, "*15|TXT|CPWIN");
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(result.end, CaptureEnd::completed);
    EXPECT_EQ(dir.read("leiturax.txt"), "X\r\n");
}

TEST(FastPrinter, TheScreenAndTheStopAreServedWhileBytesNeverPause) {
    // Every fetch finds bytes: the capture must still end its rounds, redraw
    // once a cycle and hear the stop request. The printer sends for at most
    // 20 s, so a capture that never looks up fails instead of hanging.
    TempDir dir;
    std::atomic<int> flag{0};
    WakeUp wakeup;
    const auto sending_until = Clock::now() + 20s;
    bool sent = false;
    LinkCalls link{[&](const void *, int) {
                       sent = true;
                       flag.store(1);
                       wakeup.signal();
                       return 1;
                   },
                   [&](void *buffer, int capacity, int) {
                       if (!sent || Clock::now() >= sending_until) return 0;
                       std::this_thread::sleep_for(1ms);  // a fast line, not an infinitely fast one
                       const std::string piece = ">1" + std::string(48, 'x');
                       const int n = std::min(capacity, static_cast<int>(piece.size()));
                       std::memcpy(buffer, piece.data(), static_cast<std::size_t>(n));
                       return n;
                   },
                   [] { return QVCOM_ERRO_NENHUM; }, wakeup.fd(), {}, {}, {}, {}};
    CaptureLimits limits = fast_limits();
    limits.cycle = 100ms;
    std::thread stopper([] {
        std::this_thread::sleep_for(500ms);
        request_stop(SIGTERM);
    });
    ScriptedConsole terminal("\n");
    const auto start = Clock::now();
    const CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, link, limits);
    const auto took = Clock::now() - start;
    stopper.join();
    clear_stop_request();
    EXPECT_EQ(result.end, CaptureEnd::stopped);
    EXPECT_LT(took, 5s);
    EXPECT_GE(count_of(terminal.output(), "\033[H\033[2J\n\n\n\tEmitindo leitura...."), 3);
    EXPECT_GT(result.text_bytes, 0u);
}

TEST_F(EarlierReading, AWaitGivenUpIsLoggedWithHowLongItLasted) {
    printer.pieces = {">1tail\r\n"};
    printer.arrive();
    int typed[2];
    ASSERT_EQ(pipe(typed), 0);
    FILE *input = fdopen(typed[0], "r");
    ScriptedConsole terminal("");
    Console con = terminal.console();
    con.in = input;
    std::thread operator_gives_up([&] {
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(write(typed[1], "C\n", 2), 2);
        close(typed[1]);  // the question after the cancel meets the end of the input
    });
    PrinterLine line(printer.calls(), fast_limits(), flag, true);
    CaptureScreens screens(con);
    const CaptureResult result = perform_capture(screens, line, 5, "*15|TXT|CPWIN");
    operator_gives_up.join();
    EXPECT_EQ(result.end, CaptureEnd::gave_up_waiting);
    EXPECT_GE(result.duration, 400ms);
    // "duracao=0.4..s" or more, never the 0.000s of a capture that sent nothing.
    const std::string log = dir.read(kCaptureLog);
    const std::size_t at = log.find(" resultado=espera_cancelada bytes=0 duracao=");
    ASSERT_NE(at, std::string::npos) << log;
    const double seconds = std::stod(log.substr(at + std::strlen(" resultado=espera_cancelada bytes=0 duracao=")));
    EXPECT_GE(seconds, 0.4) << log;
    fclose(input);
}

}  // namespace

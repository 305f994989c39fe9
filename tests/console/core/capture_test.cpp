// The capture loop against a scripted printer (the library's calls replaced):
// every byte of text kept across cycles, notifications never lost, bytes
// taken and the file committed as soon as they are announced, cancel and
// silence keep the previous reading, file errors are reported.
#include "menu/capture_screens.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "core/audit.h"
#include "qvcom.h"
#include "scripted_console.h"
#include "temp_dir.h"
#include "core/wakeup.h"

namespace {

using namespace std::chrono_literals;

// Plays the library: on the send, the first batch of message bytes arrives
// with a notification; each later batch arrives (with its own notification)
// when a fetch finds nothing left, i.e. after the capture has drained the
// pipe and before it looks at the flag again. A notification stores the count
// and then signals the wake-up, as `callback` does; with `wakes` false there
// is no wake-up and the capture takes the bytes at the end of each cycle.
class ScriptedPrinter {
public:
    ScriptedPrinter(std::atomic<int> &flag, std::vector<std::string> batches)
        : flag_(flag), batches_(std::move(batches)) {}

    int acknowledge = 1;
    int reason = QVCOM_ERRO_NENHUM;
    bool wakes = true;
    std::string stale;  // bytes already waiting before the send
    std::function<void(std::size_t batch)> on_batch;  // after batch n arrived
    std::function<void()> on_send;                    // after the first batch arrived

    LinkCalls calls() {
        return {[this](const void *data, int length) { return send(data, length); },
                [this](void *buffer, int capacity, int) { return fetch(buffer, capacity); },
                [this] { return reason; }, wakes ? wakeup_.fd() : -1, {}, {}, {}, {}};
    }
    const WakeUp &wakeup() const { return wakeup_; }
    const std::vector<std::string> &sent() const { return sent_; }
    int fetches() const { return fetches_; }

    void arrive_stale() {
        waiting_ = stale;
        if (!stale.empty()) notify(stale.size());
    }

private:
    int send(const void *data, int length) {
        sent_.emplace_back(static_cast<const char *>(data), static_cast<std::size_t>(length));
        next_batch();
        if (on_send) on_send();
        return acknowledge;
    }
    int fetch(void *buffer, int capacity) {
        ++fetches_;
        if (waiting_.empty()) {
            if (!sent_.empty()) next_batch();
            return 0;
        }
        std::size_t n = std::min(waiting_.size(), static_cast<std::size_t>(capacity));
        std::memcpy(buffer, waiting_.data(), n);
        waiting_.erase(0, n);
        return static_cast<int>(n);
    }
    void next_batch() {
        if (delivered_ == batches_.size()) return;
        const std::string &batch = batches_[delivered_++];
        waiting_ += batch;
        notify(batch.size());
        if (on_batch) on_batch(delivered_ - 1);
    }
    void notify(std::size_t bytes) {
        flag_.store(std::max<int>(1, static_cast<int>(bytes)));
        if (wakes) wakeup_.signal();
    }

    std::atomic<int> &flag_;
    std::vector<std::string> batches_;
    std::size_t delivered_ = 0;
    std::string waiting_;
    std::vector<std::string> sent_;
    int fetches_ = 0;
    WakeUp wakeup_;
};

const std::string kProgressScreen = "\033[H\033[2J\n\n\n\tEmitindo leitura....";
const std::string kCancelHint = "\n\nPara cancelar digite C e pressione <ENTER>.\n";

class CaptureTest : public testing::Test {
protected:
    TempDir dir;
    std::atomic<int> flag{0};
};

TEST_F(CaptureTest, CompleteReadingReplacesTheFileAndNamesIt) {
    // Taken as announced or, with no wake-up, at the cycles' ends: the same
    // file and the same last screens.
    for (bool wakes : {true, false}) {
        SCOPED_TRACE(wakes ? "woken by each notification" : "no wake-up");
        dir.write("leiturax.txt", "previous reading");
        ScriptedPrinter printer(flag,
                                {">1LINE 1\r\n!x217abcdefg050", "LINE 2\r\n", "!0A100000001LINE 3\r\n!x217abcdefg100+"});
        printer.wakes = wakes;
        ScriptedConsole terminal("\n");
        CaptureResult result =
            capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
        EXPECT_EQ(result.end, CaptureEnd::completed);
        EXPECT_TRUE(result.input_open);
        EXPECT_EQ(printer.sent(), std::vector<std::string>{"*15|TXT|CPWIN"});
        EXPECT_EQ(dir.read("leiturax.txt"), "LINE 1\r\nLINE 2\r\nLINE 3\r\n");
        EXPECT_FALSE(dir.exists("leiturax_parcial.txt"));
        // The last progress screen stays up for the pause, then the
        // completion screen names the file.
        // 24 bytes of text in well under a second; at 100% nothing is left.
        const std::string ending = kProgressScreen +
                                   "\n\n\n\nProcessando informacoes.\nPorcentagem concluida: 100%\n"
                                   "Recebidos: 24 bytes em 0:00\nTempo restante estimado: 0:00\n" +
                                   kCancelHint +
                                   "\033[H\033[2J\n\n\n\tImpressao concluida!\n\tA leitura foi gravada no arquivo "
                                   "leiturax.txt\n\tRecebidos: 24 bytes em 0:00\n\n\n\nPressione <ENTER> para continuar...\n";
        const std::string screen = terminal.output();
        ASSERT_GE(screen.size(), ending.size());
        EXPECT_EQ(screen.substr(screen.size() - ending.size()), ending);
    }
}

TEST_F(CaptureTest, EveryEndLeavesItsTrailAndTheScreenTellsWhatTheTrailMissed) {
    // A completed reading gets its checksum and log line; the copy fails
    // (historico is a file) and the completion screen says so, the reading
    // stays. One that ends in silence leaves its log line only.
    dir.write(kHistoryDirectory, "");
    ScriptedPrinter completing(flag, {">1LINE 1\r\n+"});
    ScriptedConsole first("\n");
    CaptureResult result =
        capture_reading(first.console(), 5, "*15|TXT|CPWIN", flag, completing.calls(), fast_limits());
    ASSERT_EQ(result.end, CaptureEnd::completed);
    EXPECT_EQ(dir.read("leiturax.txt"), "LINE 1\r\n");
    EXPECT_EQ(result.sha256, sha256_hex("LINE 1\r\n"));
    EXPECT_EQ(dir.read("leiturax.txt.sha256"), result.sha256 + "  leiturax.txt\n");
    EXPECT_EQ(result.history_copy, "");
    EXPECT_NE(first.output().find("\n\tA leitura foi gravada no arquivo leiturax.txt"
                                  "\n\tRecebidos: 8 bytes em 0:00"
                                  "\n\tAviso: a copia em historico/ nao foi gravada: historico nao e um diretorio."
                                  "\n\n\n\nPressione <ENTER> para continuar..."),
              std::string::npos)
        << first.output();

    ScriptedPrinter stopping(flag, {">1part"});
    ScriptedConsole second("\n");
    CaptureLimits limits = fast_limits();
    limits.silence_after_ack = 50ms;
    result = capture_reading(second.console(), 6, "*19|TXT|CPWIN", flag, stopping.calls(), limits);
    ASSERT_EQ(result.end, CaptureEnd::silence);
    EXPECT_EQ(result.sha256, "");
    EXPECT_EQ(result.audit_warnings, std::vector<std::string>{"a copia de leiturap_parcial.txt em historico/ nao foi "
                                                              "gravada: historico nao e um diretorio"});
    EXPECT_EQ(dir.read("leiturap_parcial.txt"), "part");
    EXPECT_FALSE(dir.exists("leiturap_parcial.txt.sha256"));
    const std::string log = dir.read(kCaptureLog);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find(" comando=\"*15|TXT|CPWIN\" resultado=concluida bytes=8 "), std::string::npos) << log;
    EXPECT_NE(log.find("sha256=" + sha256_hex("LINE 1\r\n") + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" comando=\"*19|TXT|CPWIN\" resultado=silencio bytes=4 "), std::string::npos) << log;
    EXPECT_NE(log.find(" arquivo=\"leiturap_parcial.txt\" sha256=-\n"), std::string::npos) << log;
}

TEST_F(CaptureTest, EachCycleTakesEverythingThatIsWaiting) {
    // One notification for far more than one chunk: all of it is taken in
    // the first cycle, so the reading ends after one progress screen.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "linha " + std::to_string(i) + " ---------------\r\n";
    ScriptedPrinter printer(flag, {">1" + text + "+"});
    ScriptedConsole terminal("\n");
    capture_reading(terminal.console(), 1, "*17|0000|9999|C|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(dir.read("leituramf.txt"), text);
    EXPECT_EQ(count_of(terminal.output(), kProgressScreen), 1);
}

TEST_F(CaptureTest, NotificationThatArrivesDuringTheFetchIsNeverLost) {
    // Every batch arrives right after the capture found the pipe empty: a
    // capture that clears the flag (or drains the wake-up) after fetching
    // would never see them. Woken, it serves each one at once, within one
    // long cycle; without a wake-up, each in the cycle after it arrived.
    struct Case {
        const char *what;
        bool wakes;
        std::chrono::milliseconds cycle;
        int progress_screens;  // the last one included
    };
    const Case cases[] = {
        {"woken by each notification", true, 2s, 1},
        {"no wake-up", false, 5ms, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPrinter printer(flag, {">1a", "b", "c", "d", "+"});
        printer.wakes = c.wakes;
        ScriptedConsole terminal("\n");
        CaptureLimits limits = fast_limits();
        limits.cycle = c.cycle;
        CaptureResult result = capture_reading(terminal.console(), 6, "*19|TXT|CPWIN", flag, printer.calls(), limits);
        EXPECT_EQ(result.end, CaptureEnd::completed);
        EXPECT_EQ(dir.read("leiturap.txt"), "abcd");
        EXPECT_EQ(count_of(terminal.output(), kProgressScreen), c.progress_screens);
    }
}

TEST_F(CaptureTest, BytesLeftFromAnEarlierCaptureAreNotPartOfTheReading) {
    ScriptedPrinter printer(flag, {">1fresh+"});
    printer.stale = ">1tail of an abandoned reading\r\n+";
    printer.arrive_stale();
    ScriptedConsole terminal("\n");
    capture_reading(terminal.console(), 3, "*44|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(dir.read("leituramfd.txt"), "fresh");
}

// A reading as a printer sends it, seen by one progress screen a second:
// after its start-up wait, text at one pace or more, arriving in frames,
// with a progress record every so often that carries the share of the text
// sent before it, floored as the emulator's records have it (or rounded).
struct Pace {
    double seconds;
    double bytes_per_second;
};
struct EstimateCase {
    const char *what;
    double start_delay;         // before the first text byte
    std::vector<Pace> paces;    // then these, one after the other; the end marker follows
    double record_every;        // text bytes between progress records; 0 for none
    double shown_from;          // from this second to 3 s before the end an estimate shows; 0: never
    double unsettled_from = 0;  // while the estimate catches up with a change of pace,
    double unsettled_to = 0;    // ... it is not held to the true time left
    // A moment someone saw the time left far off, and the true time left then.
    double reported_at = 0;
    double reported_left = 0;
    bool rounds = false;  // the printer rounds its percentage instead of flooring it
};

TEST(RemainingEstimate, ShowsNothingUntilSteadyAndThenTheTrueTimeLeft) {
    constexpr double kFrame = 240;  // text bytes in one of the printer's frames
    const EstimateCase cases[] = {
        {"steady pace", 0.4, {{120, 600}}, 300, 12},
        {"a long start-up wait, then steady", 30, {{250, 400}}, 1000, 56, 0, 0,
         // The share of the elapsed time (start-up wait included) told
         // about six minutes.
         74, 206},
        {"the pace halves", 1, {{40, 1000}, {80, 500}}, 400, 12, 41, 55},
        {"the pace doubles", 1, {{40, 500}, {40, 1000}}, 400, 12, 41, 55},
        {"the percentage leaps a tenth at a time", 0, {{173, 300}}, 5190, 22, 0, 0,
         // The tenth before the end told 0:19.
         171, 2},
        {"a printer that rounds its percentage", 3, {{90, 700}}, 500, 14, 0, 0, 0, 0, true},
        {"a short reading", 0.2, {{6, 900}}, 200, 0},
        {"no percentage", 2, {{60, 800}}, 0, 0},
    };
    for (const EstimateCase &c : cases) {
        SCOPED_TRACE(c.what);
        double total = 0;
        double end = c.start_delay;
        for (const Pace &pace : c.paces) {
            total += pace.seconds * pace.bytes_per_second;
            end += pace.seconds;
        }
        // The text sent by `at`, and the pace then.
        auto sent_by = [&](double at) {
            double bytes = 0;
            double from = c.start_delay;
            for (const Pace &pace : c.paces) {
                bytes += std::clamp(at - from, 0.0, pace.seconds) * pace.bytes_per_second;
                from += pace.seconds;
            }
            return bytes;
        };
        auto pace_at = [&](double at) {
            double from = c.start_delay;
            for (const Pace &pace : c.paces) {
                from += pace.seconds;
                if (at < from) return pace.bytes_per_second;
            }
            return c.paces.back().bytes_per_second;
        };
        RemainingEstimate estimate;
        int shown_screens = 0;
        bool reported_seen = false;
        for (double at = 0.3; at < end; at += 1) {
            // What no estimate can know is how the pace will change: the
            // time left it is held to is that of the pace of the moment,
            // which is the true one from the last change of pace on.
            const double left = (total - sent_by(at)) / pace_at(at);
            CaptureStatus status;
            status.elapsed = std::chrono::duration_cast<CaptureStatus::Duration>(std::chrono::duration<double>(at));
            status.text_bytes = static_cast<std::size_t>(std::floor(sent_by(at) / kFrame) * kFrame);
            if (c.record_every > 0) {
                const double record = std::floor(static_cast<double>(status.text_bytes) / c.record_every) * c.record_every;
                char digits[8];
                const double share = record * 100 / total;
                std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(c.rounds ? std::round(share) : share));
                std::copy_n(digits, 3, status.progress_digits.begin());
                status.progress_text_bytes = static_cast<std::size_t>(record);
                status.progress_mode = record == static_cast<double>(status.text_bytes);
            }
            estimate.update(status);
            const std::optional<CaptureStatus::Duration> shown = estimate.remaining();
            const std::string where = "at " + std::to_string(at) + " s, " + std::to_string(left) + " s left";
            const bool unsettled = at >= c.unsettled_from && at < c.unsettled_to;
            if (c.shown_from == 0 || at < c.start_delay + 2) {
                EXPECT_FALSE(shown) << where;
            } else if (at >= c.shown_from && left > 3 && !unsettled) {
                EXPECT_TRUE(shown) << where;
            }
            if (!shown) continue;
            ++shown_screens;
            const double told = std::chrono::duration<double>(*shown).count();
            if (unsettled) continue;
            EXPECT_NEAR(told, left, std::max(2.0, left / 10)) << where;
            if (c.reported_at > 0 && std::abs(at - c.reported_at) < 0.5) {
                reported_seen = true;
                EXPECT_NEAR(end - at, c.reported_left, 1);
            }
        }
        if (c.shown_from > 0) {
            EXPECT_GT(shown_screens, 0);
        }
        if (c.reported_at > 0) {
            EXPECT_TRUE(reported_seen);
        }
    }
}

// The printer's last word settles the time left: a percentage of 100, or
// the end marker of a reading that reported percentages. A reading without
// them never gets a figure, not even at its end.
TEST(RemainingEstimate, NothingIsLeftOnceThePrinterSaysSo) {
    struct Case {
        const char *what;
        std::array<char, 3> digits;
        bool finished;
        bool zero_left;
    } const cases[] = {
        {"a hundred percent", {'1', '0', '0'}, false, true},
        {"end marker after a percentage", {'0', '4', '2'}, true, true},
        {"end marker, no percentage", {'0', '0', '0'}, true, false},
        {"digits that are not a number", {'0', 'x', '5'}, true, false},
        {"still under way", {'0', '4', '2'}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemainingEstimate estimate;
        CaptureStatus status;
        status.elapsed = std::chrono::seconds(5);
        status.text_bytes = 4200;
        status.progress_text_bytes = 4200;
        status.progress_digits = c.digits;
        status.finished = c.finished;
        estimate.update(status);
        const auto shown = estimate.remaining();
        ASSERT_EQ(shown.has_value(), c.zero_left);
        if (shown) {
            EXPECT_EQ(*shown, CaptureStatus::Duration::zero());
        }
    }
}

// The console is an 80-column terminal: a longer line wraps in the middle
// of a word. The end screens, with the longest file names and a reading of
// a million bytes, keep every line of their own within 80 columns (a tab
// counts 8).
TEST(CaptureScreensWidth, EndScreensFitEightyColumns) {
    struct Case {
        const char *what;
        CaptureEnd end;
        std::size_t text_bytes;
        bool written;
    } const cases[] = {
        {"cancel, text kept", CaptureEnd::cancelled, 1234567, true},
        {"line dropped, text kept", CaptureEnd::line_down, 1234567, true},
        {"line dropped, nothing received", CaptureEnd::line_down, 0, false},
        {"silence, nothing received", CaptureEnd::silence, 0, false},
        {"link could not open", CaptureEnd::link_unavailable, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedConsole terminal("\n");
        CaptureScreens screens(terminal.console());
        CaptureStatus status;
        status.reading_file = "leituramfd.txt";
        status.acknowledged = true;
        status.silence_limit = std::chrono::seconds(120);
        CaptureResult result;
        result.end = c.end;
        result.reading_file = "leituramfd.txt";
        result.partial_file = "leituramfd_parcial.txt";
        result.file_written = c.written ? result.partial_file : "";
        result.text_bytes = c.text_bytes;
        result.acknowledged = true;
        result.send_reason = QVCOM_ERRO_PORTA_OCUPADA;
        if (c.end == CaptureEnd::link_unavailable) {
            screens.not_sent(status, result);
        } else {
            screens.interrupted(status, result);
        }
        std::string screen = terminal.output();
        const std::string clear = "\033[H\033[2J";
        for (std::size_t at; (at = screen.find(clear)) != std::string::npos;) screen.erase(at, clear.size());
        ASSERT_FALSE(screen.empty());
        std::size_t from = 0;
        for (std::size_t end; from < screen.size(); from = end + 1) {
            end = std::min(screen.find('\n', from), screen.size());
            const std::string line = screen.substr(from, end - from);
            std::size_t columns = 0;
            for (char ch : line) columns = ch == '\t' ? (columns / 8 + 1) * 8 : columns + 1;
            EXPECT_LE(columns, 80u) << line;
        }
    }
}

TEST_F(CaptureTest, OperatorCancelKeepsPartialTextAndPreviousReading) {
    dir.write("leituramf.txt", "previous reading");
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    FILE *input = fdopen(pipe_ends[0], "r");
    ScriptedConsole terminal("");
    Console con = terminal.console();
    con.in = input;
    // The operator types C (and then closes the terminal) when the second
    // batch arrives, after the first cycle's fetch: the cancel must still
    // take it into the kept text.
    ScriptedPrinter printer(flag, {">1part one\n", "part two\n", "never\n"});
    printer.on_batch = [&](std::size_t batch) {
        if (batch == 1) {
            ASSERT_EQ(write(pipe_ends[1], "C\n", 2), 2);
            close(pipe_ends[1]);
        }
    };
    CaptureResult result = capture_reading(con, 2, "*18|x|y|C|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(result.end, CaptureEnd::cancelled);
    EXPECT_EQ(dir.read("leituramf.txt"), "previous reading");
    EXPECT_EQ(dir.read("leituramf_parcial.txt"), "part one\npart two\n");
    const std::string screen = terminal.output();
    EXPECT_NE(screen.find("\n\n\n\tLeitura cancelada pelo operador."
                          "\n\tO texto recebido (18 bytes) foi gravado\n\tno arquivo leituramf_parcial.txt"
                          "\n\tO arquivo leituramf.txt nao foi alterado."
                          "\n\n\n\nPressione <ENTER> para continuar...\n"),
              std::string::npos);
    EXPECT_FALSE(result.input_open);
    fclose(input);
}

TEST_F(CaptureTest, StopRequestCancelsLikeTheOperatorAndLeavesNoTemporaryFile) {
    // An interrupt or termination signal mid-capture: the text that arrived
    // (the batch announced just before the request included) is kept as the
    // operator's cancel keeps it, and the input counts as ended, so the
    // program leaves without waiting for ENTER. Requested on the console's
    // thread between two waits, or from another thread while the capture
    // waits in a cycle far longer than the test.
    struct Case {
        const char *what;
        bool from_another_thread;
    };
    const Case cases[] = {{"between two waits", false}, {"while waiting", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_stop_request();
        std::filesystem::remove("leiturax_parcial.txt");
        dir.write("leiturax.txt", "previous reading");
        ScriptedPrinter printer(flag, {">1part one\n", "part two\n"});
        std::thread stopper;
        if (c.from_another_thread) {
            printer.on_send = [&] {
                stopper = std::thread([] {
                    std::this_thread::sleep_for(100ms);
                    request_stop(SIGINT);
                });
            };
        } else {
            printer.on_batch = [&](std::size_t batch) {
                if (batch == 1) request_stop(SIGINT);
            };
        }
        ScriptedConsole terminal("\n");
        CaptureLimits limits = fast_limits();
        limits.cycle = 60s;
        limits.silence_after_ack = 60s;
        const auto start = std::chrono::steady_clock::now();
        CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), limits);
        if (stopper.joinable()) stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(result.end, CaptureEnd::stopped);
        EXPECT_FALSE(result.input_open);
        EXPECT_EQ(dir.read("leiturax.txt"), "previous reading");
        EXPECT_EQ(dir.read("leiturax_parcial.txt"), "part one\npart two\n");
        // Its copy in historico/ is the latest there (the first case's came
        // before it, in order, even within one second).
        const std::vector<std::string> copies = dir.files_in(kHistoryDirectory);
        ASSERT_FALSE(copies.empty());
        EXPECT_EQ(dir.read(std::string(kHistoryDirectory) + "/" + copies.back()), "part one\npart two\n");
        std::vector<std::string> expected{"leituras.log", "leiturax.txt", "leiturax_parcial.txt"};
        for (const std::string &copy : copies) expected.push_back(std::string(kHistoryDirectory) + "/" + copy);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir.files(), expected);
        const std::string ending = "\033[H\033[2J\n\n\n\tLeitura cancelada pelo operador."
                                   "\n\tO texto recebido (18 bytes) foi gravado\n\tno arquivo leiturax_parcial.txt"
                                   "\n\tO arquivo leiturax.txt nao foi alterado.";  // no ENTER asked: the program leaves
        const std::string screen = terminal.output();
        ASSERT_GE(screen.size(), ending.size());
        EXPECT_EQ(screen.substr(screen.size() - ending.size()), ending);
    }
    clear_stop_request();
}

TEST_F(CaptureTest, LineThatDropsEndsTheCaptureAtOnce) {
    // The printer's first batch arrives, then the port goes away: the
    // library's empty fetch says so, and waiting out the silence limit
    // would only keep the operator in front of a dead line.
    dir.write("leiturax.txt", "previous reading");
    ScriptedPrinter printer(flag, {">xLEITURA X\r\n"});
    printer.on_send = [&] { printer.reason = QVCOM_ERRO_LINHA_CAIU; };
    ScriptedConsole terminal("\n");
    CaptureLimits limits = fast_limits();
    limits.silence_after_ack = 60s;
    const auto start = std::chrono::steady_clock::now();
    CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), limits);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 60 s silence limit
    EXPECT_EQ(result.end, CaptureEnd::line_down);
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading");
    EXPECT_EQ(dir.read("leiturax_parcial.txt"), "LEITURA X\r\n");
    EXPECT_NE(terminal.output().find("\n\n\n\tLeitura interrompida: a conexao com o ECF caiu"), std::string::npos);
}

TEST_F(CaptureTest, UnacknowledgedSendIsShownAndEndsAfterTheShortSilence) {
    dir.write("leiturax.txt", "previous reading");
    dir.write("leiturax_parcial.txt", "earlier partial text");
    ScriptedPrinter printer(flag, {});
    printer.acknowledge = 0;
    printer.reason = QVCOM_ERRO_SEM_RESPOSTA;
    ScriptedConsole terminal("\n");
    const auto start = std::chrono::steady_clock::now();
    CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // well before the 2 s limit after an ACK
    EXPECT_EQ(result.end, CaptureEnd::silence);
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading");
    // Nothing arrived: an earlier partial text is worth more than none.
    EXPECT_EQ(dir.read("leiturax_parcial.txt"), "earlier partial text");
    EXPECT_EQ(result.file_written, "");
    const std::string screen = terminal.output();
    EXPECT_NE(screen.find("\n\nO ECF nao confirmou o comando: o ECF nao respondeu a tempo."), std::string::npos);
    EXPECT_NE(screen.find("\n\n\n\tLeitura interrompida: o ECF nao enviou nada em 1 segundos."
                          "\n\tO ECF nao confirmou o comando: o ECF nao respondeu a tempo."
                          "\n\tNenhum texto da leitura foi recebido:\n\to arquivo leiturax_parcial.txt nao foi alterado."
                          "\n\tO arquivo leiturax.txt nao foi alterado."),
              std::string::npos);
}

TEST_F(CaptureTest, SilenceLimitDependsOnWhetherThePrinterAnswered) {
    struct Case {
        const char *what;
        int acknowledge;
        std::vector<std::string> batches;
        bool long_limit;
    };
    const Case cases[] = {
        {"acknowledged, nothing sent", 1, {}, true},
        {"unacknowledged, nothing sent", 0, {}, false},
        {"unacknowledged, then text", 0, {">1x"}, true},
    };
    CaptureLimits limits = fast_limits();
    limits.silence_after_ack = 600ms;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPrinter printer(flag, c.batches);
        printer.acknowledge = c.acknowledge;
        ScriptedConsole terminal("\n");
        const auto start = std::chrono::steady_clock::now();
        CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), limits);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.end, CaptureEnd::silence);
        if (c.long_limit) {
            EXPECT_GE(took, 600ms);
        } else {
            EXPECT_LT(took, 550ms);
        }
    }
}

TEST_F(CaptureTest, WaitingTextsAlternateAsTheCycleCounterAdvances) {
    // 80 empty cycles, then the end marker: with no wake-up each batch waits
    // for the end of a cycle.
    std::vector<std::string> batches(80, "");
    batches.push_back("+");
    ScriptedPrinter printer(flag, batches);
    printer.wakes = false;
    ScriptedConsole terminal("\n");
    CaptureLimits limits = fast_limits();
    limits.cycle = 1ms;
    capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), limits);
    const std::string screen = terminal.output();
    EXPECT_EQ(count_of(screen, "\n\n\n\nAguarde, imprimindo documento...\n"), 73);
    EXPECT_EQ(count_of(screen, "\n\n\n\nAguarde o termino da impressao...\n"), 8);
}

TEST_F(CaptureTest, EndOfInputDuringCaptureStillStoresTheReading) {
    ScriptedPrinter printer(flag, {">1a", "b+"});
    ScriptedConsole terminal("");
    CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(result.end, CaptureEnd::completed);
    EXPECT_FALSE(result.input_open);
    EXPECT_EQ(dir.read("leiturax.txt"), "ab");
}

TEST_F(CaptureTest, ReadingFileThatCannotBeCreatedIsReportedBeforeSending) {
    std::filesystem::create_directory("gone");
    std::filesystem::current_path("gone");
    std::filesystem::remove(dir.path() / "gone");
    ScriptedPrinter printer(flag, {">1a+"});
    ScriptedConsole terminal("\n");
    CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(result.end, CaptureEnd::file_error);
    EXPECT_TRUE(result.input_open);
    EXPECT_TRUE(printer.sent().empty());
    EXPECT_NE(terminal.output().find("\n\n\n\tErro ao criar o arquivo leiturax.txt: o diretorio atual nao existe mais."
                                     "\n\tO comando nao foi enviado ao ECF."),
              std::string::npos);
}

TEST_F(CaptureTest, FullDiskIsReportedAndThePreviousReadingStays) {
    dir.write("leiturax.txt", "previous reading");
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &small);
    ScriptedPrinter printer(flag, {">1" + std::string(80, 'a'), std::string(80, 'b'), "+"});
    ScriptedConsole terminal("\n");
    CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result.end, CaptureEnd::file_error);
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading");
    EXPECT_NE(terminal.output().find("\n\n\n\tErro ao gravar o arquivo leiturax.txt: arquivo maior que o permitido."
                                     "\n\tA leitura foi interrompida e o arquivo leiturax.txt nao foi alterado."),
              std::string::npos);
}

TEST_F(CaptureTest, CommitThatIsRefusedIsAFileErrorAndThePreviousReadingStays) {
    // The whole reading arrived, but its sync or its rename is refused: the
    // capture must not report it complete, nor give it a checksum, a
    // history copy or a "concluida" line; the previous reading and its trail
    // stay as they were.
    struct Case {
        const char *step;
        int error;
        const char *text;
    } const cases[] = {
        {"sync", EIO, "erro de entrada e saida"},
        {"rename", ENOSPC, "disco cheio"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        std::filesystem::remove(kCaptureLog);
        dir.write("leiturax.txt", "previous reading");
        dir.write("leiturax.txt.sha256", sha256_hex("previous reading") + "  leiturax.txt\n");
        static const Case *current;
        current = &c;
        qvcom_seam::file_fault = [](const char *step, const char *name) {
            return std::string(step) == current->step && std::string(name) == "leiturax.txt" ? current->error : 0;
        };
        ScriptedPrinter printer(flag, {">1LINE 1\r\n", "LINE 2\r\n+"});
        ScriptedConsole terminal("\n");
        CaptureResult result =
            capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
        qvcom_seam::file_fault = nullptr;
        EXPECT_EQ(result.end, CaptureEnd::file_error);
        EXPECT_EQ(result.file_error, c.error);
        EXPECT_EQ(result.sha256, "");
        EXPECT_EQ(result.history_copy, "");
        EXPECT_EQ(dir.read("leiturax.txt"), "previous reading");
        EXPECT_EQ(dir.read("leiturax.txt.sha256"), sha256_hex("previous reading") + "  leiturax.txt\n");
        const std::string log = dir.read(kCaptureLog);
        EXPECT_NE(log.find(" resultado=erro_arquivo "), std::string::npos) << log;
        EXPECT_EQ(log.find("concluida"), std::string::npos) << log;
        // No journal, no temporary, no copy is left.
        EXPECT_EQ(dir.files(), (std::vector<std::string>{"leituras.log", "leiturax.txt", "leiturax.txt.sha256"}));
        EXPECT_NE(terminal.output().find(std::string("\n\n\n\tErro ao gravar o arquivo leiturax.txt: ") + c.text),
                  std::string::npos)
            << terminal.output();
    }
}

TEST_F(CaptureTest, QuietCaptureSleepsBetweenRedraws) {
    // A wake-up with nothing behind it (its notification was already taken
    // at a cycle's end) must be drained, not spun on.
    ScriptedPrinter printer(flag, {});
    printer.on_send = [&] { printer.wakeup().signal(); };
    ScriptedConsole terminal("\n");
    CaptureLimits limits = fast_limits();
    limits.cycle = 50ms;
    limits.silence_after_ack = 600ms;
    const auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto cpu_start = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), limits);
    const auto wall = std::chrono::steady_clock::now() - start;
    const auto cpu = cpu_now() - cpu_start;
    EXPECT_EQ(result.end, CaptureEnd::silence);
    EXPECT_LT(cpu * 4, wall);
    // One redraw a cycle at most: 12 cycles in the silence, and the one that
    // crossed the limit.
    EXPECT_LE(count_of(terminal.output(), kProgressScreen), 13);
}

// The operator's screen, noting for each new screen when it was shown and
// what the reading file held then.
class WatchedScreen {
public:
    struct Screen {
        std::chrono::steady_clock::time_point shown;
        std::string reading_file;
    };

    WatchedScreen(const TempDir &dir, std::string file) : dir_(dir), file_(std::move(file)) {
        cookie_io_functions_t io{};
        io.write = &WatchedScreen::write;
        out_ = fopencookie(this, "w", io);
    }
    ~WatchedScreen() { fclose(out_); }
    WatchedScreen(const WatchedScreen &) = delete;
    WatchedScreen &operator=(const WatchedScreen &) = delete;

    FILE *stream() const { return out_; }
    const std::vector<Screen> &screens() const { return screens_; }

private:
    static ssize_t write(void *cookie, const char *data, size_t size) {
        auto *self = static_cast<WatchedScreen *>(cookie);
        if (std::string_view(data, size).starts_with("\033[H\033[2J"))
            self->screens_.push_back({std::chrono::steady_clock::now(), self->dir_.read(self->file_)});
        return static_cast<ssize_t>(size);
    }

    const TempDir &dir_;
    std::string file_;
    FILE *out_ = nullptr;
    std::vector<Screen> screens_;
};

TEST_F(CaptureTest, EndMarkerMidCycleCommitsTheFileAtOnce) {
    // The library's side on a thread of its own, as its manager thread: the
    // bytes go into the delivery pipe, then the count into `flag`, then the
    // wake-up. The end marker comes 100 ms into a 3-second cycle; the pause
    // before the completion screen is the real one.
    dir.write("leiturax.txt", "previous reading");
    int delivery[2];
    ASSERT_EQ(pipe2(delivery, O_NONBLOCK | O_CLOEXEC), 0);
    WakeUp wakeup;
    ASSERT_GE(wakeup.fd(), 0);
    const auto deliver = [&](std::string_view bytes) {
        EXPECT_EQ(::write(delivery[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        flag.store(static_cast<int>(bytes.size()));
        wakeup.signal();
    };
    std::thread manager;
    std::chrono::steady_clock::time_point end_announced;
    LinkCalls link{[&](const void *, int) {
                       manager = std::thread([&] {
                           deliver(">1first part\r\n");
                           std::this_thread::sleep_for(100ms);
                           end_announced = std::chrono::steady_clock::now();
                           deliver("second part\r\n+");
                       });
                       return 1;
                   },
                   [&](void *buffer, int capacity, int) {
                       const ssize_t n = ::read(delivery[0], buffer, static_cast<std::size_t>(capacity));
                       return n > 0 ? static_cast<int>(n) : 0;
                   },
                   [] { return QVCOM_ERRO_NENHUM; }, wakeup.fd(), {}, {}, {}, {}};
    CaptureLimits limits = fast_limits();
    limits.cycle = 3s;
    limits.before_report = 1000ms;
    ScriptedConsole terminal("\n");
    WatchedScreen screen(dir, "leiturax.txt");
    Console con = terminal.console();
    con.out = screen.stream();

    CaptureResult result = capture_reading(con, 5, "*15|TXT|CPWIN", flag, link, limits);
    manager.join();
    close(delivery[0]);
    close(delivery[1]);

    EXPECT_EQ(result.end, CaptureEnd::completed);
    // No cycle ended: the last progress screen, drawn once the file was
    // committed and before the pause, then the completion screen.
    const std::vector<WatchedScreen::Screen> &screens = screen.screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0].reading_file, "first part\r\nsecond part\r\n");
    EXPECT_LT(screens[0].shown - end_announced, 500ms);
    EXPECT_GE(screens[1].shown - screens[0].shown, 1000ms);
}

TEST(ReadingFileNames, OnePerKindOfReading) {
    const char *names[] = {"leituramf.txt", "leituramf.txt", "leituramfd.txt", "leituramfd.txt", "leiturax.txt",
                           "leiturap.txt"};
    const char *partial[] = {"leituramf_parcial.txt", "leituramf_parcial.txt", "leituramfd_parcial.txt",
                             "leituramfd_parcial.txt", "leiturax_parcial.txt", "leiturap_parcial.txt"};
    for (int entry = 1; entry <= 6; ++entry) {
        EXPECT_EQ(reading_file_name(entry), names[entry - 1]);
        EXPECT_EQ(partial_file_name(entry), partial[entry - 1]);
    }
}

}  // namespace

// The capture loop against a scripted printer (the library's calls replaced):
// every byte of text kept across cycles, notifications never lost, cancel and
// silence keep the previous reading, file errors are reported.
#include "capture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "qvcom.h"
#include "scripted_console.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Plays the library: on the send, the first batch of message bytes arrives
// with a notification; each later batch arrives (with its own notification)
// when a fetch finds nothing left, i.e. after the capture has drained the
// pipe and before it looks at the flag again.
class ScriptedPrinter {
public:
    // The flag is the same atomic the capture loop watches: every arrival stores into it, so the
    // printer and the capture share one notification.
    ScriptedPrinter(std::atomic<int> &flag, std::vector<std::string> batches)
        : flag_(flag), batches_(std::move(batches)) {}

    // Returned by each send; 0 makes the send unacknowledged and picks the capture's short silence
    // limit.
    int acknowledge = 1;
    // Handed back by the third call of calls(), the one the capture asks when it wants the reason
    // a send went unanswered.
    int reason = QVCOM_ERRO_NENHUM;
    std::string stale;  // bytes already waiting before the send
    std::function<void(std::size_t batch)> on_batch;  // after batch n arrived

    // The lambdas capture this, so the printer must outlive every use of the returned calls; the
    // fetch's wait argument is ignored.
    LinkCalls calls() {
        return {[this](const void *data, int length) { return send(data, length); },
                [this](void *buffer, int capacity, int) { return fetch(buffer, capacity); },
                [this] { return reason; }};
    }
    const std::vector<std::string> &sent() const { return sent_; }
    int fetches() const { return fetches_; }

    // Puts the stale bytes straight into the waiting text, outside the batch script, and raises
    // the flag to their size; an empty stale string leaves the flag as it was.
    void arrive_stale() {
        waiting_ = stale;
        if (!stale.empty()) flag_.store(static_cast<int>(stale.size()));
    }

private:
    // Delivers the first batch inside the send itself, so the flag is already raised when the
    // acknowledgement returns.
    int send(const void *data, int length) {
        sent_.emplace_back(static_cast<const char *>(data), static_cast<std::size_t>(length));
        next_batch();
        return acknowledge;
    }
    // An empty fetch returns 0 and only then delivers the next batch, so that batch is seen one
    // fetch later; before any send an empty fetch never advances the script, so stale bytes cannot
    // start it.
    int fetch(void *buffer, int capacity) {
        ++fetches_;
        if (waiting_.empty()) {
            if (!sent_.empty()) next_batch();
            return 0;
        }
        // Hands out at most capacity bytes and keeps the rest: 10 bytes waiting and capacity 4
        // return 4 now and leave 6 for later fetches.
        std::size_t n = std::min(waiting_.size(), static_cast<std::size_t>(capacity));
        std::memcpy(buffer, waiting_.data(), n);
        waiting_.erase(0, n);
        return static_cast<int>(n);
    }
    // Stops quietly after the last batch; the flag gets at least 1, so an empty batch ("") still
    // counts as a notification.
    void next_batch() {
        if (delivered_ == batches_.size()) return;
        const std::string &batch = batches_[delivered_++];
        waiting_ += batch;
        flag_.store(std::max<int>(1, static_cast<int>(batch.size())));
        // The index given to on_batch is zero-based: 1 is the second batch.
        if (on_batch) on_batch(delivered_ - 1);
    }

    std::atomic<int> &flag_;
    std::vector<std::string> batches_;
    std::size_t delivered_ = 0;
    std::string waiting_;
    std::vector<std::string> sent_;
    int fetches_ = 0;
};

// Short cycles and a 50 ms unacknowledged silence keep tests fast, while the 2 s limit after an
// ACK stays far enough away to tell the two silences apart.
CaptureLimits fast_limits() {
    CaptureLimits limits;
    limits.cycle = 5ms;
    limits.silence_after_ack = 2s;
    limits.silence_unacknowledged = 50ms;
    limits.before_report = 0ms;
    return limits;
}

const std::string kProgressScreen = "\033[H\033[2J\n\n\n\tEmitindo leitura....";
const std::string kCancelHint = "\n\nPara cancelar digite C e pressione <ENTER>.\n";

class CaptureTest : public testing::Test {
protected:
    TempDir dir;
    std::atomic<int> flag{0};
};

TEST_F(CaptureTest, CompleteReadingReplacesTheFileAndNamesIt) {
    dir.write("leiturax.txt", "previous reading");
    // As the expected file shows, the leading ">1", the pieces starting with "!" and the final "+"
    // stay out of the stored text, and the first such piece's ending 050 is shown as the 050% on
    // screen.
    ScriptedPrinter printer(flag, {">1LINE 1\r\n!x217abcdefg050", "LINE 2\r\n", "!0A100000001LINE 3\r\n+"});
    ScriptedConsole terminal("\n");
    // Entry 5 is the kind whose file is leiturax.txt, as the file-name test below fixes.
    CaptureResult result =
        capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(result.end, CaptureEnd::completed);
    EXPECT_TRUE(result.input_open);
    EXPECT_EQ(printer.sent(), std::vector<std::string>{"*15|TXT|CPWIN"});
    EXPECT_EQ(dir.read("leiturax.txt"), "LINE 1\r\nLINE 2\r\nLINE 3\r\n");
    EXPECT_FALSE(dir.exists("leiturax_parcial.txt"));
    const std::string screen = terminal.output();
    EXPECT_NE(screen.find(kProgressScreen + "\n\n\n\nProcessando informacoes.\nPorcentagem concluida: 050%\n" +
                          kCancelHint),
              std::string::npos);
    const std::string completion =
        "\033[H\033[2J\n\n\n\tImpressao concluida!\n\tA leitura foi gravada no arquivo leiturax.txt"
        "\n\n\n\nPressione <ENTER> para continuar...\n";
    ASSERT_GE(screen.size(), completion.size());
    // The completion screen must be the very last thing written, not merely present.
    EXPECT_EQ(screen.substr(screen.size() - completion.size()), completion);
}

TEST_F(CaptureTest, EachCycleTakesEverythingThatIsWaiting) {
    // One notification for far more than one chunk: all of it is taken in
    // the first cycle, so the reading ends after one progress screen.
    std::string text;
    // 400 lines of about 25 bytes, roughly 10 KB, all behind a single notification.
    for (int i = 0; i < 400; ++i) text += "linha " + std::to_string(i) + " ---------------\r\n";
    ScriptedPrinter printer(flag, {">1" + text + "+"});
    ScriptedConsole terminal("\n");
    capture_reading(terminal.console(), 1, "*17|0000|9999|C|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(dir.read("leituramf.txt"), text);
    // One progress screen means the first cycle drained every byte instead of one chunk per
    // notification.
    EXPECT_EQ(count_of(terminal.output(), kProgressScreen), 1);
}

TEST_F(CaptureTest, NotificationThatArrivesDuringTheFetchIsServedNextCycle) {
    // Every batch arrives right after the capture found the pipe empty: a
    // capture that clears the flag after fetching would never see them.
    ScriptedPrinter printer(flag, {">1a", "b", "c", "d", "+"});
    ScriptedConsole terminal("\n");
    CaptureResult result = capture_reading(terminal.console(), 6, "*19|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(result.end, CaptureEnd::completed);
    EXPECT_EQ(dir.read("leiturap.txt"), "abcd");
}

// The stale bytes wait before the send; only "fresh" may be stored, so the capture must set aside
// what was waiting before it sent.
TEST_F(CaptureTest, BytesLeftFromAnEarlierCaptureAreNotPartOfTheReading) {
    ScriptedPrinter printer(flag, {">1fresh+"});
    printer.stale = ">1tail of an abandoned reading\r\n";
    printer.arrive_stale();
    ScriptedConsole terminal("\n");
    capture_reading(terminal.console(), 3, "*44|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(dir.read("leituramfd.txt"), "fresh");
}

TEST_F(CaptureTest, OperatorCancelKeepsPartialTextAndPreviousReading) {
    dir.write("leituramf.txt", "previous reading");
    // A pipe as input keeps the console's read blocked until the callback writes the operator's C.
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
            // Batch 1 arrives during a fetch that found nothing, after the first cycle has already
            // fetched.
            ASSERT_EQ(write(pipe_ends[1], "C\n", 2), 2);
            close(pipe_ends[1]);
        }
    };
    CaptureResult result = capture_reading(con, 2, "*18|x|y|C|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(result.end, CaptureEnd::cancelled);
    EXPECT_EQ(dir.read("leituramf.txt"), "previous reading");
    // 18 bytes is "part one\n" (9) plus "part two\n" (9); "never\n" is not delivered, so the
    // cancel stops the script.
    EXPECT_EQ(dir.read("leituramf_parcial.txt"), "part one\npart two\n");
    const std::string screen = terminal.output();
    EXPECT_NE(screen.find("\n\n\n\tLeitura cancelada pelo operador."
                          "\n\tO texto recebido (18 bytes) foi gravado no arquivo leituramf_parcial.txt"
                          "\n\tO arquivo leituramf.txt nao foi alterado."
                          "\n\n\n\nPressione <ENTER> para continuar...\n"),
              std::string::npos);
    // The write end was closed after "C\n", so the capture saw end of input.
    EXPECT_FALSE(result.input_open);
    fclose(input);
}

TEST_F(CaptureTest, UnacknowledgedSendIsShownAndEndsAfterTheShortSilence) {
    dir.write("leiturax.txt", "previous reading");
    ScriptedPrinter printer(flag, {});
    printer.acknowledge = 0;
    printer.reason = QVCOM_ERRO_SEM_RESPOSTA;
    ScriptedConsole terminal("\n");
    const auto start = std::chrono::steady_clock::now();
    CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
    // Unacknowledged, the 50 ms limit applies; 1500 ms leaves room below the 2 s limit for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // well before the 2 s limit after an ACK
    EXPECT_EQ(result.end, CaptureEnd::silence);
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading");
    EXPECT_TRUE(dir.exists("leiturax_parcial.txt"));
    const std::string screen = terminal.output();
    EXPECT_NE(screen.find("\n\nO ECF nao confirmou o comando: o ECF nao respondeu a tempo."), std::string::npos);
    EXPECT_NE(screen.find("\n\n\n\tLeitura interrompida: o ECF nao enviou nada em 1 segundos."
                          "\n\tO ECF nao confirmou o comando: o ECF nao respondeu a tempo."
                          "\n\tO texto recebido (0 bytes) foi gravado no arquivo leiturax_parcial.txt"
                          "\n\tO arquivo leiturax.txt nao foi alterado."),
              std::string::npos);
}

// The long limit applies once the printer acknowledged or once any text arrived, even after an
// unacknowledged send.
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
    // At 600 ms the long limit is far from the 50 ms short one; 550 ms separates the two outcomes.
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

// Each empty batch still raises the flag, so the capture runs one more cycle per batch; 73 and 8,
// together 81, pin where the counter switches between the two waiting texts.
TEST_F(CaptureTest, WaitingTextsAlternateAsTheCycleCounterAdvances) {
    // 80 empty cycles, then the end marker.
    std::vector<std::string> batches(80, "");
    batches.push_back("+");
    ScriptedPrinter printer(flag, batches);
    ScriptedConsole terminal("\n");
    CaptureLimits limits = fast_limits();
    // A 1 ms cycle keeps the eighty-odd cycles short.
    limits.cycle = 1ms;
    capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), limits);
    const std::string screen = terminal.output();
    EXPECT_EQ(count_of(screen, "\n\n\n\nAguarde, imprimindo documento...\n"), 73);
    EXPECT_EQ(count_of(screen, "\n\n\n\nAguarde o termino da impressao...\n"), 8);
}

TEST_F(CaptureTest, EndOfInputDuringCaptureStillStoresTheReading) {
    ScriptedPrinter printer(flag, {">1a", "b+"});
    // Empty input means end of input from the start; the reading still completes and is stored.
    ScriptedConsole terminal("");
    CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(result.end, CaptureEnd::completed);
    EXPECT_FALSE(result.input_open);
    EXPECT_EQ(dir.read("leiturax.txt"), "ab");
}

TEST_F(CaptureTest, ReadingFileThatCannotBeCreatedIsReportedBeforeSending) {
    // The relative create and the removal through dir.path() name the same folder only while the
    // current directory is dir.path(); after the removal the current directory no longer exists.
    std::filesystem::create_directory("gone");
    std::filesystem::current_path("gone");
    std::filesystem::remove(dir.path() / "gone");
    ScriptedPrinter printer(flag, {">1a+"});
    ScriptedConsole terminal("\n");
    CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
    EXPECT_EQ(result.end, CaptureEnd::file_error);
    EXPECT_TRUE(result.input_open);
    // The file is tried before anything goes to the printer, so nothing was sent.
    EXPECT_TRUE(printer.sent().empty());
    EXPECT_NE(terminal.output().find("\n\n\n\tErro ao criar o arquivo leiturax.txt: o diretorio atual nao existe mais."
                                     "\n\tO comando nao foi enviado ao ECF."),
              std::string::npos);
}

TEST_F(CaptureTest, FullDiskIsReportedAndThePreviousReadingStays) {
    dir.write("leiturax.txt", "previous reading");
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    // SIGXFSZ ignored turns writing past the limit into a failed write instead of the process
    // being killed.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // 100 bytes: the first batch's 80 bytes fit, the second's 80 more do not, so the write fails
    // mid-reading.
    small.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &small);
    ScriptedPrinter printer(flag, {">1" + std::string(80, 'a'), std::string(80, 'b'), "+"});
    ScriptedConsole terminal("\n");
    CaptureResult result = capture_reading(terminal.console(), 5, "*15|TXT|CPWIN", flag, printer.calls(), fast_limits());
    // Restored right after the capture, before any check, so the reads below and later tests are
    // not limited.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result.end, CaptureEnd::file_error);
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading");
    EXPECT_NE(terminal.output().find("\n\n\n\tErro ao gravar o arquivo leiturax.txt: arquivo maior que o permitido."
                                     "\n\tA leitura foi interrompida e o arquivo leiturax.txt nao foi alterado."),
              std::string::npos);
}

// Entries 1 and 2 share a file, as do 3 and 4; each partial name is the reading's name with
// _parcial before .txt.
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

// The operator's prompts driven from a scripted terminal: accepted answers,
// the message and retry after each invalid one, and the end of input.
#include "menu/prompts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "scripted_console.h"

namespace {

// One prompt call with its result as text ("" when the input ended).
using PromptCall = std::function<std::string(Console &)>;

PromptCall crz_first = [](Console &con) {
    auto v = QV_Get(con, "Valor inicial do CRZ", 0, 9999, 0);
    return v ? std::to_string(*v) : "";
};
PromptCall coo_last = [](Console &con) {
    auto v = QV_Get(con, "Valor final do COO", 0, 999999, 3);
    return v ? std::to_string(*v) : "";
};
PromptCall kind = [](Console &con) {
    auto v = QV_Gettipo(con);
    return v ? std::string(1, *v) : "";
};
PromptCall date_mode = [](Console &con) {
    char date[kDateField];
    std::memset(date, 'z', sizeof date);
    auto v = QV_Getdata(con, date, 1);
    if (!v) return std::string();
    EXPECT_EQ(static_cast<std::size_t>(*v), std::strlen(date));
    return "[" + std::string(date) + "]";
};
PromptCall format_serial = [](Console &con) {
    char format[4] = "";
    char page[6] = "";
    auto v = QV_GetFormatSerial(con, format, page);
    return v ? std::string(format) + "/" + page + "/" + std::to_string(*v) : "";
};

struct PromptCase {
    const char *what;
    PromptCall call;
    std::string script;
    std::string result;     // "" when the input ends before a valid answer
    const char *message;    // shown once per invalid answer
    int invalid_answers;
    int questions = 1;  // screens of a valid run
};

const PromptCase kCases[] = {
    {"lowest bound", crz_first, "0\n", "0", "\n\nCRZ invalido! Redigite.\n", 0},
    {"highest bound", crz_first, "9999\n", "9999", "\n\nCRZ invalido! Redigite.\n", 0},
    {"below and above", crz_first, "-1\n10000\n5\n", "5", "\n\nCRZ invalido! Redigite.\n", 2},
    {"not a number", crz_first, "abc\n7\n", "7", "\n\nCRZ invalido! Redigite.\n", 1},
    {"sign alone", crz_first, "-\n7\n", "7", "\n\nCRZ invalido! Redigite.\n", 1},
    {"number then letters", crz_first, "12abc\n", "12", "\n\nCRZ invalido! Redigite.\n", 0},
    {"bare enters skipped", crz_first, "\n\n  42\n", "42", "\n\nCRZ invalido! Redigite.\n", 0},
    {"huge number", crz_first, "99999999999999999999\n3\n", "3", "\n\nCRZ invalido! Redigite.\n", 1},
    {"end of input", crz_first, "", "", "\n\nCRZ invalido! Redigite.\n", 0},
    {"end after invalid", crz_first, "abc\n", "", "\n\nCRZ invalido! Redigite.\n", 1},
    {"COO bounds", coo_last, "1000000\n999999\n", "999999", "\n\nCOO invalido! Redigite.\n", 1},
    {"kind lower case", kind, "s\n", "S", "\n\nTipo invalido! Redigite.\n", 0},
    {"kind bare enter", kind, "\nC\n", "C", "\n\nTipo invalido! Redigite.\n", 1},
    {"kind other letter", kind, "x\nc\n", "C", "\n\nTipo invalido! Redigite.\n", 1},
    {"kind end of input", kind, "", "", "\n\nTipo invalido! Redigite.\n", 0},
    {"date of ten", date_mode, "01/02/2006\n", "[01/02/2006]", "\n\nData invalida! Redigite.\n", 0},
    {"date of eleven", date_mode, "01/02/20067\n0\n", "[0]", "\n\nData invalida! Redigite.\n", 1},
    {"date far too long", date_mode, "0123456789abcdefghijkl\n9999\n", "[9999]", "\n\nData invalida! Redigite.\n", 1},
    {"empty date", date_mode, "\n", "[]", "\n\nData invalida! Redigite.\n", 0},
    {"date end of input", date_mode, "", "", "\n\nData invalida! Redigite.\n", 0},
    {"format and page", format_serial, "1\n0\n", "TXT/CPWIN/0", "\n\nOpcao invalida! Selecione novamente.\n", 0, 2},
    {"format retried", format_serial, "2\n0\n-1\nx\n1\n", "RTF/CP860/1",
     "\n\nOpcao invalida! Selecione novamente.\n", 3, 2},
};

class Prompts : public testing::TestWithParam<bool> {};

TEST_P(Prompts, AcceptValidAnswersAndRetryInvalidOnes) {
    for (const PromptCase &c : kCases) {
        SCOPED_TRACE(c.what);
        ScriptedConsole terminal(c.script, GetParam());
        EXPECT_EQ(c.call(terminal.console()), c.result);
        EXPECT_EQ(count_of(terminal.output(), c.message), c.invalid_answers);
        // Each attempt starts on a cleared screen.
        EXPECT_EQ(count_of(terminal.output(), "\033[H\033[2J"), c.invalid_answers + c.questions);
    }
}

// A signal that interrupts a read of the terminal is not the end of input.
INSTANTIATE_TEST_SUITE_P(ReadsInterruptedOrNot, Prompts, testing::Bool());

TEST(PromptScreens, AreThePromptTextsByteForByte) {
    struct Screen {
        std::function<void(Console &)> call;
        std::string expected;
    };
    char date[kDateField];
    const Screen screens[] = {
        {[](Console &con) { QV_Get(con, "Valor inicial do CRZ", 0, 9999, 0); },
         "\033[H\033[2JPara Leitura padrao digite 9999\n\nValor inicial do CRZ (de 0 a 9999): "},
        {[](Console &con) { QV_Get(con, "Valor final do CRZ", 0, 9999, 1); },
         "\033[H\033[2JValor final do CRZ (de 0 a 9999): "},
        {[](Console &con) { QV_Get(con, "Valor inicial do COO", 0, 999999, 2); },
         "\033[H\033[2JPara Leitura padrao digite 9999\n\nValor inicial do COO (de 0 a 999999): "},
        {[](Console &con) { QV_Gettipo(con); },
         "\033[H\033[2JInforme o tipo de leitura: [C]ompleta [S]imples\n\n\tOpcao: "},
        {[&](Console &con) { QV_Getdata(con, date, 1); },
         "\033[H\033[2JDigite 9999 para leitura padrao\n\n"
         "Informe a data inicial no formato dd/mm/aa ddmmaaaa dd/mm/aaaa: "},
        {[&](Console &con) { QV_Getdata(con, date, 2); },
         "\033[H\033[2JDigite 0 para data atual\n\n"
         "Informe a data final no formato dd/mm/aa ddmmaaaa dd/mm/aaaa: "},
        {[&](Console &con) { QV_Getdata(con, date, 3); },
         "\033[H\033[2JDigite 0 para data atual\n\nExclui documentos emitidos emdata superior a data final.\n"
         "Informe a data final no formato dd/mm/aa ddmmaaaa dd/mm/aaaa: "},
    };
    for (const Screen &screen : screens) {
        SCOPED_TRACE(screen.expected);
        ScriptedConsole terminal("");  // the input ends at once: one screen only
        screen.call(terminal.console());
        EXPECT_EQ(terminal.output(), screen.expected);
    }
}

TEST(PromptScreens, InvalidAnswerShowsMessageThenAsksAgain) {
    ScriptedConsole terminal("10000\n1\n");
    EXPECT_EQ(QV_Get(terminal.console(), "Valor final do CRZ", 0, 9999, 1), 1);
    EXPECT_EQ(terminal.output(),
              "\033[H\033[2JValor final do CRZ (de 0 a 9999): \n\nCRZ invalido! Redigite.\n"
              "\033[H\033[2JValor final do CRZ (de 0 a 9999): ");
}

TEST(PromptScreens, PendingInputIsDiscardedBeforeEachAnswer) {
    // "12abc": 12 is taken; the rest of that line is typed-ahead input for
    // the next prompt, which drops it and reads the next line.
    ScriptedConsole terminal("12abc\ns\n");
    EXPECT_EQ(QV_Get(terminal.console(), "Valor final do CRZ", 0, 9999, 1), 12);
    EXPECT_EQ(QV_Gettipo(terminal.console()), 'S');
    EXPECT_EQ(terminal.unread(), "");
}

// An interrupt or termination signal asks the console to stop: every read
// is then end of input, with an answer already typed or while it is blocked
// waiting for one (the request then comes from another thread, as a signal
// may), and a sleep ends early.
TEST(StopRequest, EndsEveryReadAndSleepAsEndOfInput) {
    using namespace std::chrono_literals;
    struct Case {
        const char *what;
        std::function<bool(Console &)> ended;  // true when the call saw end of input
    };
    const Case cases[] = {
        {"menu key", [](Console &con) { return read_char(con) == EOF; }},
        {"line", [](Console &con) { return !read_line(con, 80); }},
        {"prompt", [](Console &con) { return !QV_Get(con, "Valor inicial do CRZ", 0, 9999, 0); }},
        {"ENTER wait", [](Console &con) { return !wait_enter(con, kPressEnter); }},
        {"sleep", [](Console &) {
             sleep_for(60s);
             return true;
         }},
    };
    for (const Case &c : cases) {
        for (bool typed_ahead : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (typed_ahead ? ", answer typed ahead" : ", blocked"));
            clear_stop_request();
            int pipe_ends[2];
            ASSERT_EQ(pipe(pipe_ends), 0);
            FILE *input = fdopen(pipe_ends[0], "r");
            ScriptedConsole terminal("");
            Console con = terminal.console();
            con.in = input;
            std::promise<void> returned;
            std::thread stopper;
            if (typed_ahead) {
                ASSERT_EQ(write(pipe_ends[1], "5\n", 2), 2);
                request_stop(SIGTERM);
            } else {
                stopper = std::thread([&, done = returned.get_future()] {
                    std::this_thread::sleep_for(100ms);
                    request_stop(SIGTERM);
                    // A read that missed the request gets an answer instead
                    // of hanging the test, and fails it.
                    if (done.wait_for(3s) == std::future_status::timeout) (void)!write(pipe_ends[1], "5\n", 2);
                });
            }
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(c.ended(con));
            EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
            returned.set_value();
            if (stopper.joinable()) stopper.join();
            EXPECT_EQ(stop_signal(), SIGTERM);
            fclose(input);
            close(pipe_ends[1]);
        }
    }
    clear_stop_request();
}

TEST(TodaysDate, HasNoLeadingZeros) {
    struct Day {
        int day, month, year;
        const char *text;
    };
    for (const Day &d : {Day{31, 12, 2006, "31/12/2006"}, Day{1, 1, 2007, "1/1/2007"}, Day{5, 3, 2006, "5/3/2006"}}) {
        std::tm local{};
        local.tm_mday = d.day;
        local.tm_mon = d.month - 1;
        local.tm_year = d.year - 1900;
        char date[kDateField];
        format_date(local, date);
        EXPECT_STREQ(date, d.text);
    }
}

}  // namespace

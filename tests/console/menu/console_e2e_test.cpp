// The real Tramelino on a terminal against the printer emulator: each menu
// entry sends its command and stores the exact reading text in its file;
// cancel and silence keep the previous reading; start-up failures are
// explained and still reach the menu; the program leaves cleanly.
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <ostream>
#include <fcntl.h>
#include <thread>
#include <vector>

#include "core/audit.h"
#include "local_date.h"
#include "core/port_note.h"
#include "printer_emulator.h"
#include "atomic_file.h"
#include "temp_dir.h"
#include "terminal_session.h"

namespace {

using namespace std::chrono_literals;

const std::string kMenuPrompt = "===============================================================================\n\n Opcao: ";
const std::string kPressEnter = "\n\n\n\nPressione <ENTER> para continuar...";
const std::string kComxConfig = "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n";
const std::string kFastComxConfig = "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[115200]\n";
const std::string kCancelHint = "\n\nPara cancelar digite C e pressione <ENTER>.\n";
const std::string kStillArrivingOnExit =
    "\n\n\tO ECF ainda esta enviando uma leitura que nao sera gravada."
    "\n\tA proxima execucao do Tramelino nesta porta recebera o restante dela"
    "\n\te o descartara antes de pedir uma nova leitura.";
const std::string kWaitingScreen = "\033[H\033[2J\n\n\n\tO ECF ainda esta enviando uma leitura anterior."
                                   "\n\tA nova leitura sera pedida assim que ela terminar.\n\nRecebidos: ";

std::string today() { return today_as_typed_by_the_console(); }

emu::ReadingOptions small_reading() {
    emu::ReadingOptions reading;
    reading.text_size = 1500;  // a few frames, several records, one cycle
    reading.frame_size = 200;
    return reading;
}

class ConsoleOnTerminal : public testing::Test {
protected:
    void start(const std::string &config = kComxConfig) {
        if (!config.empty()) dir.write("QVCOM.ini", config);
        dir.write("ports.ini", printer.slave_path() + "\n");
        session = std::make_unique<TerminalSession>(TRAMELINO_PROGRAM, dir.path());
    }
    // Entry 8, the exit screen, ENTER: the program ends with status 0. A
    // reading the printer still sends (one cancelled) is told of there.
    void leave_through_entry_8(bool reading_still_arriving = false) {
        ASSERT_TRUE(session->expect(kMenuPrompt));
        session->type("8\n");
        const std::string notice = reading_still_arriving ? kStillArrivingOnExit : "";
        ASSERT_TRUE(session->expect("\033[H\033[2J\n\tTramelino - Software para captura de leituras via porta serial" +
                                    notice + "\n\n\n\nPressione <ENTER> para finalizar.\n"))
            << session->screen();
        session->type("\n");
        EXPECT_EQ(session->wait_exit(), 0);
    }
    // Starts entry 5 against a printer that sends a 30 KB reading at its line's
    // own pace, over a previous reading file, and waits until two progress
    // screens have shown: the reading is then still streaming.
    void start_long_x_reading(emu::Printer &paced) {
        emu::ReadingOptions reading;
        reading.text_size = 30000;
        paced.enable_readings(reading);
        dir.write("QVCOM.ini", kComxConfig);
        dir.write("ports.ini", paced.slave_path() + "\n");
        dir.write("leiturax.txt", "previous reading\n");
        session = std::make_unique<TerminalSession>(TRAMELINO_PROGRAM, dir.path());
        ASSERT_TRUE(session->expect(kMenuPrompt));
        session->type("5\n");
        ASSERT_TRUE(session->expect("\n\nPara cancelar digite C e pressione <ENTER>.\n"));
        ASSERT_TRUE(session->expect("\n\nPara cancelar digite C e pressione <ENTER>.\n"));
    }
    // Starts entry 5 against a printer that sends at 115200 bit/s, paced at
    // the line rate in frames of 50 bytes, and waits for the first progress
    // screen: bytes then keep coming for several seconds, never pausing
    // long enough for a fetch to find nothing.
    void start_fast_x_reading(emu::Printer &fast, std::size_t text_size = 200000) {
        emu::ReadingOptions reading;
        reading.text_size = text_size;
        reading.frame_size = 50;
        fast.enable_readings(reading);
        dir.write("QVCOM.ini", kFastComxConfig);
        dir.write("ports.ini", fast.slave_path() + "\n");
        dir.write("leiturax.txt", "previous reading\n");
        session = std::make_unique<TerminalSession>(TRAMELINO_PROGRAM, dir.path());
        ASSERT_TRUE(session->expect(kMenuPrompt));
        session->type("5\n");
        ASSERT_TRUE(session->expect(kCancelHint)) << session->screen();
    }
    // Nothing but the reading files and the configuration: no temporary file left.
    // The work folder itself is no file; what it holds is.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name != atomic_file::kWorkFolder) {
                names.push_back(name);
                continue;
            }
            for (const auto &inside : std::filesystem::directory_iterator(entry.path()))
                names.push_back(name + "/" + inside.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    emu::Printer printer;
    std::unique_ptr<TerminalSession> session;
};

struct Exchange {
    std::string prompt;  // shown before the answer is typed
    std::string answer;
};

struct ReadingCase {
    char key;
    std::vector<Exchange> dialogue;
    std::string command;
    std::string file;
};

std::vector<ReadingCase> reading_cases() {
    return {
        {'1',
         {{"Valor inicial do CRZ (de 0 a 9999): ", "5"},
          {"Valor final do CRZ (de 0 a 9999): ", "12"},
          {"\tOpcao: ", "s"}},
         "*17|0005|0012|S|TXT|CPWIN",
         "leituramf.txt"},
        {'2',
         {{"Informe a data inicial no formato dd/mm/aa ddmmaaaa dd/mm/aaaa: ", "01/02/06"},
          {"Informe a data final no formato dd/mm/aa ddmmaaaa dd/mm/aaaa: ", "0"},
          {"\tOpcao: ", "c"}},
         "*18|01/02/06|" + today() + "|C|TXT|CPWIN",
         "leituramf.txt"},
        {'3',
         {{"Valor inicial do COO (de 0 a 999999): ", "1"},
          {"Valor final do COO (de 0 a 999999): ", "100"},
          {"Informe a data final no formato dd/mm/aa ddmmaaaa dd/mm/aaaa: ", "0"}},
         "*44|000001|000100|" + today() + "|TXT|CPWIN",
         "leituramfd.txt"},
        {'4',
         {{"Informe a data inicial no formato dd/mm/aa ddmmaaaa dd/mm/aaaa: ", "9999"}},
         "*45|01/01/2004|" + today() + "|TXT|CPWIN",
         "leituramfd.txt"},
        {'5', {}, "*15|TXT|CPWIN", "leiturax.txt"},
        {'6', {}, "*19|TXT|CPWIN", "leiturap.txt"},
    };
}

class EachReading : public ConsoleOnTerminal, public testing::WithParamInterface<int> {};

TEST_P(EachReading, SendsItsCommandAndStoresTheExactText) {
    const ReadingCase c = reading_cases()[static_cast<std::size_t>(GetParam())];
    printer.enable_readings(small_reading());
    dir.write(c.file, "previous reading\n");
    start();
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->type(std::string(1, c.key) + "\n");
    for (const Exchange &step : c.dialogue) {
        ASSERT_TRUE(session->expect(step.prompt)) << session->screen();
        session->type(step.answer + "\n");
    }
    ASSERT_TRUE(session->expect("\n\n\n\tEmitindo leitura...."));
    ASSERT_TRUE(session->expect("\033[H\033[2J\n\n\n\tImpressao concluida!\n\tA leitura foi gravada no arquivo " +
                                c.file + "\n\tRecebidos: " +
                                std::to_string(printer.expected_reading(c.command).size()) + " bytes em 0:0"))
        << session->screen();
    ASSERT_TRUE(session->expect(kPressEnter + "\n"));
    EXPECT_EQ(printer.commands(), std::vector<std::string>{c.command});
    EXPECT_EQ(dir.read(c.file), printer.expected_reading(c.command));
    // The menu's readings leave the same trail as the command line's.
    const std::string sha256 = sha256_hex(printer.expected_reading(c.command));
    EXPECT_EQ(dir.read(c.file + ".sha256"), sha256 + "  " + c.file + "\n");
    const std::string log = dir.read(kCaptureLog);
    EXPECT_NE(log.find(" comando=\"" + c.command + "\" resultado=concluida "), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(" arquivo=\"" + c.file + "\" sha256=" + sha256 + "\n")) << log;
    std::vector<std::string> copies;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path() / kHistoryDirectory))
        if (entry.is_regular_file()) copies.push_back(entry.path().string());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].ends_with("-" + c.file)) << copies[0];
    EXPECT_EQ(sha256_hex(dir.read(std::filesystem::path(copies[0]).lexically_relative(dir.path()))), sha256);
    std::vector<std::string> expected_files{"QVCOM.ini", c.file, c.file + ".sha256", kHistoryDirectory, kCaptureLog,
                                            "ports.ini"};
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files(), expected_files);
    session->type("\n");
    leave_through_entry_8();
}

INSTANTIATE_TEST_SUITE_P(Entries1To6, EachReading, testing::Range(0, 6));

TEST_F(ConsoleOnTerminal, CancelKeepsThePartialTextAndThePreviousReading) {
    // A long reading at the line's own pace: still streaming when cancelled.
    emu::Printer paced({.speed = B9600, .paced = true});
    start_long_x_reading(paced);
    if (HasFatalFailure()) return;
    session->type("C\n");
    ASSERT_TRUE(session->expect("\033[H\033[2J\n\n\n\tLeitura cancelada pelo operador.\n\tO texto recebido ("))
        << session->screen();
    ASSERT_TRUE(session->expect(" bytes) foi gravado\n\tno arquivo leiturax_parcial.txt"
                                "\n\tO arquivo leiturax.txt nao foi alterado." + kPressEnter + "\n"));
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading\n");
    const std::string partial = dir.read("leiturax_parcial.txt");
    EXPECT_FALSE(partial.empty());
    EXPECT_LT(partial.size(), 30000u);
    EXPECT_EQ(paced.expected_reading("*15|TXT|CPWIN").substr(0, partial.size()), partial);
    session->type("\n");
    leave_through_entry_8(true);
    // The next run on the port takes the rest of it (port_note.h).
    EXPECT_FALSE(paced.wait_reading_done(0ms));
}

TEST_F(ConsoleOnTerminal, InterruptDuringACaptureKeepsThePartialTextAndLeaves) {
    // Ctrl-C (SIGINT) while a long reading streams: the capture cancels as
    // the operator would, no temporary file stays behind, the link is
    // closed and the status is the one a shell expects of an interrupt.
    emu::Printer paced({.speed = B9600, .paced = true});
    start_long_x_reading(paced);
    if (HasFatalFailure()) return;
    session->send_signal(SIGINT);
    ASSERT_TRUE(session->expect("\033[H\033[2J\n\n\n\tLeitura cancelada pelo operador.\n\tO texto recebido ("))
        << session->screen();
    EXPECT_EQ(session->wait_exit(), 130);
    EXPECT_FALSE(session->killed());  // it left by itself, after the screen
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading\n");
    const std::string partial = dir.read("leiturax_parcial.txt");
    EXPECT_FALSE(partial.empty());
    EXPECT_LT(partial.size(), 30000u);
    EXPECT_EQ(paced.expected_reading("*15|TXT|CPWIN").substr(0, partial.size()), partial);
    // The text is also copied to historico/, named after its time.
    const std::vector<std::string> copies = dir.files_in(kHistoryDirectory);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].ends_with("-leiturax_parcial.txt")) << copies[0];
    EXPECT_EQ(dir.read(std::string(kHistoryDirectory) + "/" + copies[0]), partial);
    // The printer is still sending: the next run on the port is told, whatever
    // its directory (see port_note.h).
    EXPECT_EQ(files(), (std::vector<std::string>{"QVCOM.ini", kHistoryDirectory, "leituras.log", "leiturax.txt",
                                                 "leiturax_parcial.txt", "ports.ini"}));
    const auto note = read_port_note(paced.slave_path());
    ASSERT_TRUE(note.has_value());
    EXPECT_TRUE(note->arriving);
}

// A "reset" of the test's own, found first in PATH, that leaves a mark on
// the terminal where the real one would wipe the screen.
// `also` runs first (a real "reset" also turns the terminal's settings back
// to their defaults).
class MarkingReset {
public:
    explicit MarkingReset(const TempDir &dir, const std::string &also = "")
        : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        const std::filesystem::path bin = dir.path() / "bin";
        std::filesystem::create_directory(bin);
        dir.write("bin/reset", "#!/bin/sh\n" + also + "printf '<reset>'\n");
        std::filesystem::permissions(bin / "reset", std::filesystem::perms::owner_all);
        setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    }
    ~MarkingReset() { setenv("PATH", old_path_.c_str(), 1); }
    MarkingReset(const MarkingReset &) = delete;
    MarkingReset &operator=(const MarkingReset &) = delete;

private:
    std::string old_path_;
};

TEST_F(ConsoleOnTerminal, TheScreenAfterAnInterruptStaysReadable) {
    const MarkingReset reset(dir);
    emu::Printer paced({.speed = B9600, .paced = true});
    start_long_x_reading(paced);
    if (HasFatalFailure()) return;
    session->send_signal(SIGINT);
    ASSERT_TRUE(session->expect("\033[H\033[2J\n\n\n\tLeitura cancelada pelo operador.\n\tO texto recebido ("))
        << session->screen();
    EXPECT_EQ(session->wait_exit(), 130);
    // Nothing wipes the cancel screen: it ends the output, with the line
    // for the shell's prompt after it.
    std::string after = session->rest();
    EXPECT_EQ(after.find("<reset>"), std::string::npos) << after;
    EXPECT_EQ(after.find('\033'), std::string::npos) << after;
    ASSERT_TRUE(after.ends_with("\n")) << after;
    while (after.ends_with("\n")) after.pop_back();
    // No ENTER is asked for: the program has left.
    EXPECT_TRUE(after.ends_with(" foi gravado\n\tno arquivo leiturax_parcial.txt\n\tO arquivo leiturax.txt nao foi alterado."))
        << testing::PrintToString(after.substr(after.size() > 60 ? after.size() - 60 : 0));

    // Leaving through entry 8 still restores the terminal with "reset".
    start();
    leave_through_entry_8();
    EXPECT_TRUE(session->screen().ends_with("<reset>")) << session->screen();
}

// "reset" at the exit as always, and then the settings the program found:
// the operator's own (here no echo, as the session set it up) survive it.
TEST_F(ConsoleOnTerminal, LeavingPutsBackTheTerminalSettingsFoundAtStart) {
    const MarkingReset reset(dir, "stty echo\n");
    start();
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->type("8\n");
    ASSERT_TRUE(session->expect("Pressione <ENTER> para finalizar.\n"));
    session->type("\n");
    EXPECT_EQ(session->wait_exit(), 0);
    EXPECT_TRUE(session->screen().ends_with("<reset>")) << session->screen();
    // The session's end of the terminal keeps its settings.
    const int terminal = ::open(session->terminal_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios left{};
    ASSERT_EQ(tcgetattr(terminal, &left), 0);
    ::close(terminal);
    EXPECT_EQ(left.c_lflag & ECHO, 0u) << "reset's echo stayed";
}

TEST_F(ConsoleOnTerminal, RefusedCommandEndsAtOnceAndTouchesNoFile) {
    // Three NAKs: nothing will come, so the capture does not wait out the
    // silence limit (10 s in the program).
    printer.set_default_answer(emu::Answer::Nak);
    dir.write("leiturap.txt", "previous reading\n");
    dir.write("leiturap_parcial.txt", "earlier partial text\n");
    start();
    ASSERT_TRUE(session->expect(kMenuPrompt));
    const auto asked = std::chrono::steady_clock::now();
    session->type("6\n");
    ASSERT_TRUE(session->expect("\033[H\033[2J\n\n\n\tLeitura nao realizada: o ECF recusou o comando"
                                "\n\t(respondeu NAK as tres tentativas)."
                                "\n\tO arquivo leiturap.txt nao foi alterado." +
                                    kPressEnter + "\n",
                                20s))
        << session->screen();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
    EXPECT_EQ(session->screen().find("nao enviou nada"), std::string::npos) << session->screen();
    EXPECT_EQ(dir.read("leiturap.txt"), "previous reading\n");
    EXPECT_EQ(dir.read("leiturap_parcial.txt"), "earlier partial text\n");
    session->type("\n");
    leave_through_entry_8();
}

struct StartupFailure {
    const char *what;
    std::string config;        // QVCOM.ini ("" for none)
    std::string ports;         // ports.ini; "$" stands for the emulator's path, "" for no file
    bool hold_port;            // another program holds the emulator's port
    std::string reason;  // "$" stands for the emulator's path
};

const StartupFailure kStartupFailures[] = {
    {"no QVCOM.ini", "", "$\n", false, "o arquivo QVCOM.ini nao foi encontrado ou nao pode ser lido"},
    {"malformed QVCOM.ini", "COMX 9600\n", "$\n", false, "o arquivo QVCOM.ini nao esta no formato esperado"},
    {"unknown port", "[PORTA]\n[COM9]\n\n[VELOCIDADE]\n[9600]\n", "$\n", false,
     "a porta indicada no QVCOM.ini nao e COM1, COM2, COM3, COM4, COMX ou\n        COMY"},
    {"unknown speed", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9601]\n", "$\n", false,
     "a velocidade indicada no QVCOM.ini nao e 9600, 19200, 38400, 57600 ou\n        115200"},
    {"no ports.ini", kComxConfig, "", false,
     "o arquivo ports.ini nao foi encontrado, esta vazio ou nao tem a linha\n        da porta"},
    // Reasons about a device name it ("$" stands for the emulator's path).
    {"device missing", kComxConfig, "/dev/no-such-tty\n", false, "/dev/no-such-tty nao existe"},
    {"port busy", kComxConfig, "$\n", true, "$ esta em uso por outro programa"},
    {"not a terminal", kComxConfig, "/dev/null\n", false, "/dev/null nao e uma porta serial"},
};

void PrintTo(const StartupFailure &failure, std::ostream *out) { *out << failure.what; }

class FailedStartup : public ConsoleOnTerminal, public testing::WithParamInterface<StartupFailure> {};

TEST_P(FailedStartup, ExplainsWhyAndStillReachesTheMenu) {
    const StartupFailure &c = GetParam();
    if (!c.config.empty()) dir.write("QVCOM.ini", c.config);
    if (!c.ports.empty()) dir.write("ports.ini", c.ports == "$\n" ? printer.slave_path() + "\n" : c.ports);
    int holder = -1;
    if (c.hold_port) {
        holder = open(printer.slave_path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    session = std::make_unique<TerminalSession>(TRAMELINO_PROGRAM, dir.path());
    std::string reason = c.reason;
    if (reason.starts_with("$")) reason = printer.slave_path() + reason.substr(1);
    EXPECT_TRUE(session->expect("Retorno do Criar Instancia: 0\nFalha na criacao da instancia\nMotivo: " + reason +
                                ".\n\n\n\tSelecione a opcao 7 no menu para detectar o ECF." + kPressEnter))
        << session->screen();
    session->type("\n");
    leave_through_entry_8();
    if (holder >= 0) close(holder);
}

INSTANTIATE_TEST_SUITE_P(Reasons, FailedStartup, testing::ValuesIn(kStartupFailures),
                         [](const testing::TestParamInfo<StartupFailure> &info) {
                             std::string name = info.param.what;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST_F(ConsoleOnTerminal, InvalidKeysRedrawTheMenuAndEndOfInputLeaves) {
    start();
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->type("9a\n");
    // One redraw per key, the line end included, and no message.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(session->expect("\033[H\033[2J" + kMenuPrompt.substr(0, 10)));
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->end_input();
    EXPECT_EQ(session->wait_exit(), 0);
    EXPECT_EQ(session->rest(), "");
    const std::string &screen = session->screen();
    EXPECT_EQ(std::count(screen.begin(), screen.end(), '\033'), 8);  // 4 menus of 2 sequences each
    const std::string first_screen =
        "Retorno do Criar Instancia: 1\n\033[H\033[2J"
        "========================== Menu Vrenta Lomisca Linux ==========================\n\n"
        "\t[1] Leitura da Memoria Fiscal (Selecao por Faixa de CRZ)\n\n"
        "\t[2] Leitura da Memoria Fiscal (Selecao por Faixa de Data)\n\n"
        "\t[3] Reproducao da Fita Detalhe (Selecao por Faixa de COO)\n\n"
        "\t[4] Reproducao da Fita Detalhe (Selecao por Faixa de Data)\n\n"
        "\t[5] Leitura X\n\n"
        "\t[6] Leitura de parametros\n\n"
        "\t[7] Detectar ECF\n\n"
        "\t[8] Finaliza o programa\n\n"
        "===============================================================================\n\n Opcao: ";
    EXPECT_EQ(screen.substr(0, first_screen.size()), first_screen);
}

TEST_F(ConsoleOnTerminal, EndOfInputInAPromptOrAnEnterWaitLeaves) {
    struct Case {
        std::string keys;
        std::string waiting_for;
    };
    const Case cases[] = {
        {"1\n", "Valor inicial do CRZ (de 0 a 9999): "},
        {"2\n", "Informe a data inicial no formato dd/mm/aa ddmmaaaa dd/mm/aaaa: "},
        {"8\n", "Pressione <ENTER> para finalizar.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        session.reset();
        start();
        ASSERT_TRUE(session->expect(kMenuPrompt));
        session->type(c.keys);
        ASSERT_TRUE(session->expect(c.waiting_for));
        session->end_input();
        EXPECT_EQ(session->wait_exit(), 0);
    }
}


TEST_F(ConsoleOnTerminal, AnEarlierReadingNeverEntersTheNextReadingsFile) {
    // The X reading is cancelled while the printer goes on sending it. The
    // parameter reading asked for then waits for its end; the operator
    // gives the first wait up (nothing sent, no file touched), asks again,
    // and this time the command goes out once the X reading has ended: the
    // file holds the parameter reading, byte for byte.
    emu::Printer fast({.speed = B115200, .paced = true});
    start_fast_x_reading(fast, 30000);
    if (HasFatalFailure()) return;
    session->type("C\n");
    ASSERT_TRUE(session->expect("\n\n\n\tLeitura cancelada pelo operador.")) << session->screen();
    ASSERT_TRUE(session->expect(kPressEnter + "\n"));
    session->type("\n");
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->type("6\n");
    ASSERT_TRUE(session->expect(kWaitingScreen)) << session->screen();
    ASSERT_TRUE(session->expect("\n\nPara desistir digite C e pressione <ENTER>.\n"));
    session->type("C\n");
    // The printer is still sending: the operator says so, and the next
    // request waits again.
    ASSERT_TRUE(session->expect("ou desistiu da leitura anterior?")) << session->screen();
    ASSERT_TRUE(session->expect("[S]im [N]ao: ")) << session->screen();
    session->type("N\n");
    ASSERT_TRUE(session->expect(kMenuPrompt)) << session->screen();
    EXPECT_FALSE(dir.exists("leiturap.txt"));
    EXPECT_EQ(fast.commands(), std::vector<std::string>{"*15|TXT|CPWIN"});

    session->type("6\n");
    ASSERT_TRUE(session->expect(kWaitingScreen)) << session->screen();
    ASSERT_TRUE(session->expect("\n\n\n\tImpressao concluida!\n\tA leitura foi gravada no arquivo leiturap.txt", 30s))
        << session->screen();
    EXPECT_EQ(dir.read("leiturap.txt"), fast.expected_reading("*19|TXT|CPWIN"));
    EXPECT_EQ(fast.commands(), (std::vector<std::string>{"*15|TXT|CPWIN", "*19|TXT|CPWIN"}));
    // The printer got its answer for every frame of the cancelled reading.
    const std::vector<emu::ReadingReport> reports = fast.reading_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].completed) << reports[0].ended_by;
    EXPECT_EQ(reports[0].timeouts, 0u);
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading\n");
    ASSERT_TRUE(session->expect(kPressEnter + "\n"));
    session->type("\n");
    leave_through_entry_8();
}

TEST_F(ConsoleOnTerminal, AReadingNobodyAskedForIsAnsweredWhileTheMenuWaits) {
    // A reading arrives while the console sits at the menu (as when the
    // printer carries out a command it had not acknowledged): the console
    // answers every frame and drops the text, so the printer finishes it,
    // and the reading asked for next gets only its own text. A megabyte,
    // as fast as the pseudo-terminal goes, is far more than the library's
    // pipes hold: nobody taking it would leave the printer without answers.
    emu::ReadingOptions reading;
    reading.text_size = 1'000'000;
    reading.frame_size = 1000;
    printer.enable_readings(reading);
    start();
    ASSERT_TRUE(session->expect(kMenuPrompt));
    // The command comes from another opener of the line, not from the console.
    const std::vector<std::uint8_t> command{'*', '1', '7', '|', '0', '0', '0', '0', '|', '9', '9', '9', '9',
                                            '|', 'C', '|', 'T', 'X', 'T', '|', 'C', 'P', 'W', 'I', 'N'};
    const std::vector<std::uint8_t> frame = emu::encode_frame(command, false);
    const int other = ::open(printer.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ::close(other);
    ASSERT_TRUE(printer.wait_reading_done(30s));
    const std::vector<emu::ReadingReport> reports = printer.reading_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].completed) << reports[0].ended_by;
    EXPECT_EQ(reports[0].timeouts, 0u);

    printer.enable_readings(small_reading());
    session->type("6\n");
    ASSERT_TRUE(session->expect("\n\n\n\tImpressao concluida!\n\tA leitura foi gravada no arquivo leiturap.txt"))
        << session->screen();
    EXPECT_EQ(session->screen().find("leitura anterior"), std::string::npos);
    EXPECT_EQ(dir.read("leiturap.txt"), printer.expected_reading("*19|TXT|CPWIN"));
    ASSERT_TRUE(session->expect(kPressEnter + "\n"));
    session->type("\n");
    leave_through_entry_8();
}

// A USB adapter plugged back in comes back as the same device (ttyUSB0,
// 188:0) when nothing else took its number, and a reading still arriving is
// known by that number. A pseudo-terminal gets the lowest free number, which
// a test running beside this one may have taken meanwhile: ask again, holding
// the wrong ones, until the number is the one the line had. nullptr when it
// stays taken for seconds.
std::unique_ptr<emu::Printer> printer_plugged_back_at(const std::string &slave_path) {
    std::vector<std::unique_ptr<emu::Printer>> wrong;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto printer = std::make_unique<emu::Printer>();
        if (printer->slave_path() == slave_path) return printer;
        wrong.push_back(std::move(printer));
        if (wrong.size() >= 8) {
            wrong.clear();
            std::this_thread::sleep_for(50ms);
        }
    }
    return nullptr;
}

TEST_F(ConsoleOnTerminal, TheLinkComesBackAfterTheLineDropped) {
    // ports.ini names a symbolic link, as a udev rule names an adapter. The
    // line drops in the middle of a reading; while the device is away a
    // reading says why it cannot be asked for; once the name leads to the
    // device again (plugged back in), the next reading works.
    const std::string device = "ttyECF";
    auto point_device_at = [&](const std::string &target) {
        std::filesystem::remove(dir.path() / device);
        std::filesystem::create_symlink(target, dir.path() / device);
    };
    auto first = std::make_unique<emu::Printer>();
    emu::ReadingOptions dropping = small_reading();
    dropping.text_size = 6000;
    dropping.faults.hangup_at_frame = 5;
    first->enable_readings(dropping);
    point_device_at(first->slave_path());
    dir.write("QVCOM.ini", kComxConfig);
    dir.write("ports.ini", device + "\n");
    dir.write("leiturax.txt", "previous reading\n");
    session = std::make_unique<TerminalSession>(TRAMELINO_PROGRAM, dir.path());
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->type("5\n");
    ASSERT_TRUE(session->expect("\n\n\n\tLeitura interrompida: a conexao com o ECF caiu")) << session->screen();
    ASSERT_TRUE(session->expect(kPressEnter + "\n"));
    const std::string first_device = first->slave_path();
    first.reset();
    point_device_at("/nonexistent/ttyECF");
    session->type("\n");
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->type("5\n");
    ASSERT_TRUE(session->expect("\033[H\033[2J\n\n\n\tA conexao com o ECF nao pode ser aberta."
                                "\n\tMotivo: ttyECF nao existe."
                                "\n\tO comando nao foi enviado ao ECF."))
        << session->screen();
    ASSERT_TRUE(session->expect(kPressEnter + "\n"));

    // A dropped line does not end the printer's reading: plugged back, the
    // printer sends its rest, which the next reading waits for.
    const std::unique_ptr<emu::Printer> plugged_back = printer_plugged_back_at(first_device);
    if (!plugged_back) GTEST_SKIP() << first_device << " stayed taken by another program";
    emu::Printer &second = *plugged_back;
    second.enable_readings(small_reading());
    point_device_at(second.slave_path());
    session->type("\n");
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->type("5\n");
    ASSERT_TRUE(session->expect(kWaitingScreen)) << session->screen();
    EXPECT_EQ(second.send_message(std::string("!0123456789ABCDEFGHIJ>1the rest\r\n+")), emu::Printer::Outcome::Acked);
    ASSERT_TRUE(session->expect("\n\n\n\tImpressao concluida!\n\tA leitura foi gravada no arquivo leiturax.txt"))
        << session->screen();
    EXPECT_EQ(dir.read("leiturax.txt"), second.expected_reading("*15|TXT|CPWIN"));
    EXPECT_EQ(second.commands(), std::vector<std::string>{"*15|TXT|CPWIN"});
    ASSERT_TRUE(session->expect(kPressEnter + "\n"));
    session->type("\n");
    leave_through_entry_8();
}

TEST_F(ConsoleOnTerminal, ALinkThatCouldNotStartIsOpenedByTheNextReading) {
    // No QVCOM.ini at start-up; the operator puts it in place and asks for
    // a reading without restarting the program.
    printer.enable_readings(small_reading());
    start("");
    ASSERT_TRUE(session->expect("Falha na criacao da instancia\n"));
    ASSERT_TRUE(session->expect(kPressEnter));
    dir.write("QVCOM.ini", kComxConfig);
    session->type("\n");
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->type("6\n");
    ASSERT_TRUE(session->expect("\n\n\n\tImpressao concluida!\n\tA leitura foi gravada no arquivo leiturap.txt"))
        << session->screen();
    EXPECT_EQ(dir.read("leiturap.txt"), printer.expected_reading("*19|TXT|CPWIN"));
    ASSERT_TRUE(session->expect(kPressEnter + "\n"));
    session->type("\n");
    leave_through_entry_8();
}

TEST_F(ConsoleOnTerminal, ProgressShowsTheBytesAndTheTimeLeft) {
    emu::Printer fast({.speed = B115200, .paced = true});
    start_fast_x_reading(fast, 20000);
    if (HasFatalFailure()) return;
    // The screen as it is redrawn while the reading arrives: the count of
    // text bytes and the time since the command. A reading this short never
    // runs long enough for a steady estimate; the last screen, at 100%, has
    // nothing left.
    ASSERT_TRUE(session->expect("\n\n\n\nProcessando informacoes.\nPorcentagem concluida: ", 15s)) << session->screen();
    ASSERT_TRUE(session->expect("%\nRecebidos: "));
    ASSERT_TRUE(session->expect(" bytes em 0:0"));
    ASSERT_TRUE(session->expect("\nTempo restante estimado: 0:00\n"));
    ASSERT_TRUE(session->expect("\n\n\n\tImpressao concluida!\n\tA leitura foi gravada no arquivo leiturax.txt"
                                "\n\tRecebidos: " +
                                    std::to_string(fast.expected_reading("*15|TXT|CPWIN").size()) + " bytes em 0:",
                                20s))
        << session->screen();
    ASSERT_TRUE(session->expect(kPressEnter + "\n"));
    session->type("\n");
    leave_through_entry_8();
}

// The operator and the signals while a fast printer never pauses: each is
// served while the printer is still sending.
TEST_F(ConsoleOnTerminal, CancelIsHeardWhileBytesKeepComing) {
    emu::Printer fast({.speed = B115200, .paced = true});
    start_fast_x_reading(fast);
    if (HasFatalFailure()) return;
    // The screen is redrawn while the stream goes on.
    ASSERT_TRUE(session->expect(kCancelHint));
    ASSERT_FALSE(fast.wait_reading_done(0ms));
    session->type("C\n");
    ASSERT_TRUE(session->expect("\n\n\n\tLeitura cancelada pelo operador.\n\tO texto recebido (")) << session->screen();
    EXPECT_FALSE(fast.wait_reading_done(0ms)) << "the cancel waited for the end of the reading";
    const std::string partial = dir.read("leiturax_parcial.txt");
    EXPECT_FALSE(partial.empty());
    EXPECT_EQ(fast.expected_reading("*15|TXT|CPWIN").substr(0, partial.size()), partial);
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading\n");
}

TEST_F(ConsoleOnTerminal, StopSignalIsHeardWhileBytesKeepComing) {
    emu::Printer fast({.speed = B115200, .paced = true});
    start_fast_x_reading(fast);
    if (HasFatalFailure()) return;
    session->send_signal(SIGTERM);
    ASSERT_TRUE(session->expect("\n\n\n\tLeitura cancelada pelo operador.")) << session->screen();
    EXPECT_EQ(session->wait_exit(), 128 + SIGTERM);
    EXPECT_FALSE(fast.wait_reading_done(0ms)) << "the signal waited for the end of the reading";
    EXPECT_FALSE(dir.read("leiturax_parcial.txt").empty());
}

// Ctrl-D during a capture: the text it pushes is a line of its own, and
// alone it is not the end of the operator's input. Either way the capture
// goes on (the screen keeps being redrawn) and C + ENTER still cancels.
struct EndOfFileKey {
    const char *name;
    const char *typed;
};
std::ostream &operator<<(std::ostream &out, const EndOfFileKey &key) { return out << key.name; }

class CtrlDuringACapture : public ConsoleOnTerminal, public testing::WithParamInterface<EndOfFileKey> {};

TEST_P(CtrlDuringACapture, NeverTurnsCancelOff) {
    emu::Printer fast({.speed = B115200, .paced = true});
    start_fast_x_reading(fast);
    if (HasFatalFailure()) return;
    session->type(GetParam().typed);
    ASSERT_TRUE(session->expect(kCancelHint));
    ASSERT_TRUE(session->expect(kCancelHint));
    EXPECT_EQ(session->screen().find("Leitura cancelada"), std::string::npos) << "not a cancel by itself";
    session->type("C\n");
    ASSERT_TRUE(session->expect("\n\n\n\tLeitura cancelada pelo operador.")) << session->screen();
    EXPECT_FALSE(fast.wait_reading_done(0ms)) << "the cancel waited for the end of the reading";
    const std::string partial = dir.read("leiturax_parcial.txt");
    EXPECT_EQ(fast.expected_reading("*15|TXT|CPWIN").substr(0, partial.size()), partial);
    // Back at the menu after the ENTER wait: the program did not take the
    // Ctrl-D for the end of its input. (An ENTER typed before the wait shows
    // is dropped with the rest of what was typed ahead.)
    ASSERT_TRUE(session->expect(kPressEnter)) << session->screen();
    session->type("\n");
    leave_through_entry_8(true);
}

INSTANTIATE_TEST_SUITE_P(Keys, CtrlDuringACapture,
                         testing::Values(EndOfFileKey{"TextThenCtrlD", "xyz\x04"}, EndOfFileKey{"CtrlDAlone", "\x04"},
                                         EndOfFileKey{"CtrlDTwice", "\x04\x04"},
                                         EndOfFileKey{"StrayLineThenCtrlD", "stray text\n\x04"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConsoleOnTerminal, CtrlDIsForgottenWhenTheCaptureEnds) {
    emu::Printer fast({.speed = B115200, .paced = true});
    start_fast_x_reading(fast, 30000);
    if (HasFatalFailure()) return;
    session->type("\x04");
    ASSERT_TRUE(session->expect("\n\n\n\tImpressao concluida!")) << session->screen();
    ASSERT_TRUE(session->expect(kPressEnter));
    EXPECT_EQ(dir.read("leiturax.txt"), fast.expected_reading("*15|TXT|CPWIN"));
    // The program waits for ENTER and goes back to the menu, as always.
    session->type("\n");
    leave_through_entry_8();
}

// A terminal that takes no output (Ctrl-S; a stalled remote session holds
// output the same way): the screen's redraws are dropped, the capture keeps
// answering the printer, and a stop signal still ends the program. Also on
// a terminal of another user (after su), where the program cannot open a
// descriptor of its own for it.
struct StalledFace {
    const char *name;
    std::vector<std::string> arguments;  // none: the menu
    bool another_users_terminal = false;
};
std::ostream &operator<<(std::ostream &out, const StalledFace &face) { return out << face.name; }

class StalledTerminal : public ConsoleOnTerminal, public testing::WithParamInterface<StalledFace> {};

TEST_P(StalledTerminal, HoldsNeitherTheCaptureNorAStopSignal) {
    emu::Printer fast({.speed = B115200, .paced = true});
    emu::ReadingOptions reading;
    reading.text_size = 200000;
    reading.frame_size = 50;
    fast.enable_readings(reading);
    dir.write("QVCOM.ini", kFastComxConfig);
    dir.write("ports.ini", fast.slave_path() + "\n");
    // The notes of readings earlier tests left arriving on terminal numbers
    // used again would make this one wait: not what this test is about.
    std::error_code ignored;
    std::filesystem::remove_all(private_run_directory() + "/lock/tramelino", ignored);
    int uid = -1;
    if (GetParam().another_users_terminal) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
        uid = 65534;
        ::chmod(fast.slave_path().c_str(), 0666);
        std::filesystem::permissions(dir.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
    }
    session = std::make_unique<TerminalSession>(TRAMELINO_PROGRAM, dir.path(), GetParam().arguments, uid);
    if (GetParam().arguments.empty()) {
        ASSERT_TRUE(session->expect(kMenuPrompt));
        session->type("5\n");
        ASSERT_TRUE(session->expect(kCancelHint));
    } else {
        ASSERT_TRUE(session->expect("Recebidos: "));
    }
    session->type("\x13");  // Ctrl-S
    const std::size_t answers = fast.host_answers().size();
    EXPECT_TRUE(fast.wait_host_answers(answers + 100, 10s)) << "the printer's frames went unanswered";
    session->send_signal(SIGTERM);
    // Generous: the program ends within a second of the signal.
    EXPECT_EQ(session->wait_exit(5s), 128 + SIGTERM) << "the stalled terminal held the program";
    EXPECT_FALSE(fast.wait_reading_done(0ms));
    const std::string partial = dir.read("leiturax_parcial.txt");
    EXPECT_GT(partial.size(), 0u);
    EXPECT_EQ(fast.expected_reading("*15|TXT|CPWIN").substr(0, partial.size()), partial);
}

INSTANTIATE_TEST_SUITE_P(Faces, StalledTerminal,
                         testing::Values(StalledFace{"Menu", {}}, StalledFace{"CommandLine", {"leitura-x"}},
                                         StalledFace{"MenuOnAnotherUsersTerminal", {}, true},
                                         StalledFace{"CommandLineOnAnotherUsersTerminal", {"leitura-x"}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

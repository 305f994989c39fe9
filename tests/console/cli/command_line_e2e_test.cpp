// The real Tramelino run with arguments, through pipes (no terminal), against
// the printer emulator: each job sends the menu's command and writes the
// exact reading, with its checksum, history copy and log line; every exit
// status comes out as documented.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <ctime>
#include <filesystem>

#include "core/audit.h"
#include "pipe_session.h"
#include "posix_io.h"
#include "core/port_note.h"
#include "core/printer_line.h"
#include "local_date.h"
#include "printer_emulator.h"
#include "temp_dir.h"
#include "terminal_session.h"

namespace {

using namespace std::chrono_literals;

const std::string kComxConfig = "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n";

std::string today() { return today_as_typed_by_the_console(); }

// Whether text has the shape given: "#" a decimal digit, "~" a sign, any
// other character itself. (std::regex trips g++ 12's maybe-uninitialized
// warning in optimised sanitizer builds.)
bool has_shape(const std::string &text, const std::string &shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool fits = shape[i] == '#'   ? c >= '0' && c <= '9'
                          : shape[i] == '~' ? c == '+' || c == '-'
                                            : c == shape[i];
        if (!fits) return false;
    }
    return true;
}

class CommandLine : public testing::Test {
protected:
    CommandLine() {
        dir.write("QVCOM.ini", kComxConfig);
        dir.write("ports.ini", printer.slave_path() + "\n");
    }
    void run(const std::vector<std::string> &arguments, bool as_ordinary_user = false) {
        session = std::make_unique<PipeSession>(TRAMELINO_PROGRAM, arguments, dir.path(), as_ordinary_user);
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        const std::string log = dir.read(kCaptureLog);
        std::size_t from = 0;
        for (std::size_t end; (end = log.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(log.substr(from, end - from));
        EXPECT_EQ(from, log.size()) << "the log ends in the middle of a line";
        return lines;
    }
    // Neither pipe ever carries a terminal's control bytes.
    void expect_plain_output() const {
        for (const std::string *text : {&session->out(), &session->err()}) {
            EXPECT_EQ(text->find('\033'), std::string::npos) << *text;
            EXPECT_EQ(text->find('\r'), std::string::npos) << *text;
        }
    }

    // The first run asks a printer paced at 38400 bit/s for an X reading of
    // 8000 bytes of text (seconds on the line); returns once the printer is
    // a few frames into it. The printer sends an unanswered frame again
    // after 1.5 s.
    void start_long_x_reading() {
        emu::ReadingOptions reading;
        reading.text_size = 8000;
        reading.answer_timeout = 1500ms;
        paced = std::make_unique<emu::Printer>(emu::Options{.speed = B38400, .paced = true});
        paced->enable_readings(reading);
        dir.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[38400]\n");
        dir.write("ports.ini", paced->slave_path() + "\n");
        run({"leitura-x"});
        ASSERT_TRUE(paced->wait_host_answers(4, 20s));
    }

    TempDir dir;
    emu::Printer printer;
    std::unique_ptr<emu::Printer> paced;  // start_long_x_reading()'s printer
    std::unique_ptr<PipeSession> session;
};

struct JobCase {
    std::vector<std::string> arguments;
    std::string command;
    std::string file;
};

std::vector<JobCase> job_cases() {
    return {
        {{"leitura-x"}, "*15|TXT|CPWIN", "leiturax.txt"},
        {{"leitura-parametros"}, "*19|TXT|CPWIN", "leiturap.txt"},
        {{"mf-crz"}, "*17|0000|9999|C|TXT|CPWIN", "leituramf.txt"},
        {{"mf-crz", "5", "12", "--simples"}, "*17|0005|0012|S|TXT|CPWIN", "leituramf.txt"},
        {{"mf-data"}, "*18|01/01/2004|" + today() + "|C|TXT|CPWIN", "leituramf.txt"},
        {{"mf-data", "01/02/06", "0", "--simples"}, "*18|01/02/06|" + today() + "|S|TXT|CPWIN", "leituramf.txt"},
        {{"mfd-coo"}, "*44|TXT|CPWIN", "leituramfd.txt"},
        {{"mfd-coo", "1", "100", "0"}, "*44|000001|000100|" + today() + "|TXT|CPWIN", "leituramfd.txt"},
        {{"mfd-data"}, "*45|01/01/2004|" + today() + "|TXT|CPWIN", "leituramfd.txt"},
        {{"mfd-data", "01/02/06", "28/02/06"}, "*45|01/02/06|28/02/06|TXT|CPWIN", "leituramfd.txt"},
    };
}

class EachJob : public CommandLine, public testing::WithParamInterface<int> {};

TEST_P(EachJob, WritesTheReadingItsChecksumHistoryCopyAndLogLine) {
    const JobCase c = job_cases()[static_cast<std::size_t>(GetParam())];
    emu::ReadingOptions reading;
    reading.text_size = 3000;
    reading.frame_size = 200;
    printer.enable_readings(reading);
    dir.write(c.file, "previous reading\n");
    run(c.arguments);
    ASSERT_EQ(session->wait_exit(), 0) << session->err();
    const std::string expected = printer.expected_reading(c.command);
    EXPECT_EQ(printer.commands(), std::vector<std::string>{c.command});
    EXPECT_EQ(dir.read(c.file), expected);
    // stdout: the result alone; stderr: nothing to say.
    EXPECT_EQ(session->out(), c.file + " " + std::to_string(expected.size()) + "\n");
    EXPECT_EQ(session->err(), "");
    expect_plain_output();

    const std::string sha256 = sha256_hex(expected);
    EXPECT_EQ(dir.read(c.file + ".sha256"), sha256 + "  " + c.file + "\n");
    const std::string check = "cd '" + dir.path().string() + "' && sha256sum --quiet -c " + c.file + ".sha256";
    EXPECT_EQ(std::system(check.c_str()), 0);

    const std::vector<std::string> history = dir.entries(kHistoryDirectory);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(has_shape(history[0], "########-######-" + c.file)) << history[0];
    EXPECT_EQ(dir.read(std::string(kHistoryDirectory) + "/" + history[0]), expected);

    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string when = "####-##-##T##:##:##~##:## ";
    EXPECT_TRUE(has_shape(lines[0].substr(0, when.size()), when)) << lines[0];
    const std::string fields = " comando=\"" + c.command + "\" resultado=concluida bytes=" +
                               std::to_string(expected.size()) + " duracao=";
    EXPECT_NE(lines[0].find(fields), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" arquivo=\"" + c.file + "\" sha256=" + sha256), std::string::npos) << lines[0];
    std::vector<std::string> expected_files{"QVCOM.ini", kHistoryDirectory, c.file, c.file + ".sha256",
                                            kCaptureLog, "ports.ini"};
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(dir.entries(), expected_files);
}

INSTANTIATE_TEST_SUITE_P(Jobs, EachJob, testing::Range(0, static_cast<int>(job_cases().size())));

// QVCOM_RASTRO in the program's environment: its trace of a reading holds
// the command, every frame of the printer as it stood on the line with the
// answer it got (each frame's first send is damaged, so both answers show),
// and the link's closing.
TEST_F(CommandLine, TraceNamedByQvcomRastroHoldsTheCommandThePrintersFramesAndTheAnswers) {
    emu::ReadingOptions reading;
    reading.text_size = 800;
    reading.frame_size = 200;
    reading.faults.corrupt_rate = 1.0;
    reading.faults.corrupt_sends = 1;
    printer.enable_readings(reading);
    ::setenv("QVCOM_RASTRO", (dir.path() / "rastro.txt").c_str(), 1);
    run({"leitura-x"});
    ::unsetenv("QVCOM_RASTRO");
    ASSERT_EQ(session->wait_exit(), 0) << session->err();
    EXPECT_EQ(dir.read("leiturax.txt"), printer.expected_reading("*15|TXT|CPWIN"));

    // The lines without their time stamps.
    std::vector<std::string> lines;
    const std::string trace = dir.read("rastro.txt");
    for (std::size_t from = 0, end; (end = trace.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = trace.substr(from, end - from);
        lines.push_back(line.substr(std::min(line.size(), line.find_first_not_of(" 0123456789."))));
    }
    ASSERT_GE(lines.size(), 3u) << trace;
    std::string command_hex = "-> quadro";
    const std::string command = "*15|TXT|CPWIN";
    for (const std::uint8_t byte : emu::encode_frame(std::vector<std::uint8_t>(command.begin(), command.end()), false)) {
        char two[4];
        std::snprintf(two, sizeof two, " %02X", byte);
        command_hex += two;
    }
    // Beside its hex, the frame as text: the command reads as such.
    const auto sent = std::find(lines.begin(), lines.end(), command_hex + " \".*15|TXT|CPWIN..\" (envio 1 de 3)");
    ASSERT_NE(sent, lines.end()) << trace;
    ASSERT_NE(sent + 1, lines.end());
    EXPECT_EQ(*(sent + 1), "<- ACK");
    const auto ending_with = [&](const std::string &end) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
            return line.starts_with("<- quadro 02 ") && line.ends_with(end);
        });
    };
    const emu::ReadingReport report = printer.reading_reports().at(0);
    EXPECT_EQ(static_cast<std::size_t>(ending_with(" : ACK enviado")), report.frames);
    EXPECT_EQ(static_cast<std::size_t>(ending_with(" : NAK enviado")), report.naks);
    EXPECT_EQ(report.naks, report.frames);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-> ACK"), ending_with(" : ACK enviado"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-> NAK"), ending_with(" : NAK enviado"));
    // The capture's outcome closes the trace, then the link's closing.
    ASSERT_GE(lines.size(), 2u);
    const std::string &outcome = lines[lines.size() - 2];
    EXPECT_TRUE(outcome.starts_with("-- fim da captura: comando=\"*15|TXT|CPWIN\" resultado=concluida bytes=" +
                                    std::to_string(dir.read("leiturax.txt").size()) + " duracao=") &&
                outcome.ends_with("s arquivo=leiturax.txt"))
        << outcome;
    EXPECT_EQ(lines.back(), "-- ligacao fechada");
}

TEST_F(CommandLine, HelpAndVersionGoToStandardOutput) {
    struct Case {
        std::vector<std::string> arguments;
        std::string starts_with;
    } const cases[] = {
        {{"--help"}, "Tramelino - Software para captura de leituras via porta serial\n\nUso: Tramelino"},
        {{"-h"}, "Tramelino - Software para captura de leituras via porta serial\n\nUso: Tramelino"},
        {{"--version"}, std::string("Tramelino ") + TRAMELINO_VERSION + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        run(c.arguments);
        EXPECT_EQ(session->wait_exit(), 0);
        EXPECT_EQ(session->out().substr(0, c.starts_with.size()), c.starts_with);
        EXPECT_EQ(session->err(), "");
        expect_plain_output();
    }
    EXPECT_NE(session->out().find("\n"), std::string::npos);
    EXPECT_TRUE(printer.raw_from_host().empty());
}

TEST_F(CommandLine, UsageErrorsSendNothingAndExitWithTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    } const cases[] = {
        {{"leitura-z"}, "leitura desconhecida: leitura-z"},
        {{"leitura-x", "--depressa"}, "opcao desconhecida: --depressa"},
        {{"mf-crz", "5"}, "mf-crz aceita nenhum parametro ou dois (INICIAL FINAL), mas recebeu 1"},
        {{"mf-crz", "12", "5"}, "o CRZ inicial (12) nao pode ser maior que o CRZ final (5)"},
        {{"mfd-coo", "1", "1000000", "0"}, "COO invalido: \"1000000\" (use um numero inteiro de 0 a 999999)"},
        {{"mf-data", "01/02/2006", "01/03/20066"}, "data invalida: \"01/03/20066\""},
        // Dates are real calendar dates in order; "0" is today only where documented.
        {{"mf-data", "31/12/2020", "01/01/2020"},
         "a data inicial (31/12/2020) nao pode ser maior que a data final (01/01/2020)"},
        {{"mfd-data", "30/02/2020", "0"}, "data invalida: \"30/02/2020\""},
        {{"mf-data", "0", "0"}, "data inicial invalida: \"0\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        run(c.arguments);
        EXPECT_EQ(session->wait_exit(), 2);
        EXPECT_EQ(session->out(), "");
        EXPECT_EQ(session->err().rfind("Tramelino: " + c.reason, 0), 0u) << session->err();
        EXPECT_NE(session->err().find("\nUso: Tramelino"), std::string::npos) << session->err();
        expect_plain_output();
    }
    EXPECT_TRUE(printer.raw_from_host().empty());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"QVCOM.ini", "ports.ini"}));
}

// --porta and --velocidade: that device and speed for this run, with no
// configuration file present and none written; detectar probes only it.
TEST_F(CommandLine, PortAndSpeedGivenForOneRunNeedNoConfigurationAndWriteNone) {
    emu::Printer fast(emu::Options{.speed = B115200});
    emu::ReadingOptions reading;
    reading.text_size = 3000;
    fast.enable_readings(reading);
    std::filesystem::remove(dir.path() / "QVCOM.ini");
    std::filesystem::remove(dir.path() / "ports.ini");

    run({"--porta", fast.slave_path(), "leitura-x", "--velocidade", "115200"});
    ASSERT_EQ(session->wait_exit(), 0) << session->err();
    EXPECT_EQ(session->out(), "leiturax.txt " + std::to_string(dir.read("leiturax.txt").size()) + "\n");
    EXPECT_EQ(dir.read("leiturax.txt"), fast.expected_reading("*15|TXT|CPWIN"));

    fast.clear_records();
    run({"detectar", "--porta", fast.slave_path()});
    ASSERT_EQ(session->wait_exit(), 0) << session->err();
    // The path given stands for the port name: it is what --porta takes.
    EXPECT_EQ(session->out(), fast.slave_path() + " " + fast.slave_path() + " 115200\n");
    EXPECT_EQ(fast.commands(), std::vector<std::string>{"*46"});
    EXPECT_TRUE(printer.raw_from_host().empty()) << "only the device named is probed";

    const std::vector<std::string> written = dir.entries();
    EXPECT_EQ(std::count(written.begin(), written.end(), "QVCOM.ini"), 0);
    EXPECT_EQ(std::count(written.begin(), written.end(), "ports.ini"), 0);
}

// QVCOM_RASTRO naming another user's file (world-writable, in a shared
// directory): the reading is done, and that file is not written.
TEST_F(CommandLine, AnotherUsersTraceFileIsLeftUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
    emu::ReadingOptions reading;
    reading.text_size = 500;
    printer.enable_readings(reading);
    dir.write("rastro.txt", "de outro usuario\n");
    ASSERT_EQ(::chmod((dir.path() / "rastro.txt").c_str(), 0666), 0);
    ASSERT_EQ(::chown((dir.path() / "rastro.txt").c_str(), 65534, 65534), 0);
    ::setenv("QVCOM_RASTRO", (dir.path() / "rastro.txt").c_str(), 1);
    run({"leitura-x"});
    ::unsetenv("QVCOM_RASTRO");
    EXPECT_EQ(session->wait_exit(), 0) << session->err();
    EXPECT_EQ(dir.read("rastro.txt"), "de outro usuario\n");
}

TEST_F(CommandLine, ABadPortOrSpeedIsRefusedWithNothingSent) {
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"leitura-x", "--porta", "COM9"}, {"--velocidade", "4800", "detectar"},
          {"leitura-x", "--porta", "COMX", "--porta", "COMY"}, {"--porta", "COMX"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        run(arguments);
        EXPECT_EQ(session->wait_exit(), 2);
        EXPECT_NE(session->err().find("\nUso: Tramelino"), std::string::npos) << session->err();
    }
    EXPECT_TRUE(printer.raw_from_host().empty());
    EXPECT_EQ(dir.read("QVCOM.ini"), kComxConfig);
}

// A device that cannot be had says which, with the speed, in plain words,
// and what to do next, one line each; exits 3. The trace has the attempt.
TEST_F(CommandLine, APortThatCannotBeOpenedIsNamedInTheReason) {
    ::setenv("QVCOM_RASTRO", (dir.path() / "rastro.txt").c_str(), 1);
    run({"leitura-x", "--porta", "/dev/no-such-tty"});
    ::unsetenv("QVCOM_RASTRO");
    EXPECT_EQ(session->wait_exit(), 3);
    EXPECT_EQ(session->err(), "Tramelino: a conexao com o ECF nao pode ser aberta em /dev/no-such-tty a 9600 bit/s: "
                              "/dev/no-such-tty nao existe.\nO comando nao foi enviado ao ECF.\nConfira o cabo e o "
                              "adaptador USB (ligado de novo, ele pode voltar com outro nome); \"Tramelino detectar\" "
                              "procura o ECF em todas as portas.\n");
    EXPECT_TRUE(printer.raw_from_host().empty());
    EXPECT_NE(dir.read("rastro.txt").find("# ligacao nao aberta: /dev/no-such-tty 9600 bit/s: nao existe, "),
              std::string::npos)
        << dir.read("rastro.txt");
}

// What is no terminal is judged by its device number and never opened: a
// FIFO (whose open could wait for a writer), and character devices that
// are no port (opening some acts: a watchdog arms). Each is a node of the
// test's own, watched with inotify, which sees every open of it: the test's
// own open of each shows the watch works, and the program's runs, naming it
// with --porta or in ports.ini, leave no open behind.
TEST_F(CommandLine, WhatIsNoTerminalIsRefusedWithoutBeingOpened) {
    struct Node {
        const char *name;
        mode_t type;
        dev_t device;
    };
    std::vector<Node> nodes = {{"fifo", S_IFIFO, 0}};
    if (::geteuid() == 0) {
        nodes.push_back({"null-device", S_IFCHR, ::makedev(1, 3)});  // what /dev/null is
        nodes.push_back({"zero-device", S_IFCHR, ::makedev(1, 5)});  // what /dev/zero is
    }
    for (const Node &node : nodes) {
        const std::string path = (dir.path() / node.name).string();
        ASSERT_EQ(::mknod(path.c_str(), node.type | 0666, node.device), 0) << node.name;
        const posix_io::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_TRUE(watch.valid());
        ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN), 0);
        const auto opens_seen = [&] {
            alignas(inotify_event) char events[4096];
            const ssize_t got = ::read(watch.get(), events, sizeof events);
            return got > 0;
        };
        ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(opens_seen()) << node.name << ": the watch sees no open";
        for (const bool in_ports_ini : {false, true}) {
            SCOPED_TRACE(std::string(node.name) + (in_ports_ini ? " in ports.ini" : " with --porta"));
            dir.write("ports.ini", (in_ports_ini ? path : printer.slave_path()) + "\n");
            run(in_ports_ini ? std::vector<std::string>{"leitura-x"}
                             : std::vector<std::string>{"leitura-x", "--porta", path});
            EXPECT_EQ(session->wait_exit(), 3);
            EXPECT_NE(session->err().find("nao e uma porta serial"), std::string::npos) << session->err();
            EXPECT_FALSE(opens_seen()) << "the program opened " << path;
        }
    }
    EXPECT_TRUE(printer.raw_from_host().empty());
}

TEST_F(CommandLine, LinkThatCannotStartExitsWithThreeAndItsReason) {
    std::filesystem::remove(dir.path() / "QVCOM.ini");
    run({"leitura-x"});
    EXPECT_EQ(session->wait_exit(), 3);
    EXPECT_EQ(session->out(), "");
    EXPECT_EQ(session->err(), "Tramelino: a conexao com o ECF nao pode ser aberta: o arquivo QVCOM.ini nao foi "
                              "encontrado ou nao pode ser lido.\nO comando nao foi enviado ao ECF.\n\"Tramelino "
                              "detectar\" procura o ECF e grava o QVCOM.ini (e o ports.ini, para um adaptador USB).\n");
    EXPECT_TRUE(printer.raw_from_host().empty());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{kCaptureLog, "ports.ini"}));
    // The attempt is on record all the same.
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" comando=\"*15|TXT|CPWIN\" resultado=sem_conexao bytes=0 duracao=0.000s arquivo=- "
                            "sha256=-"),
              std::string::npos)
        << lines[0];
}

TEST_F(CommandLine, DroppedLineExitsWithOneAndKeepsThePartialText) {
    emu::ReadingOptions reading;
    reading.text_size = 6000;
    reading.frame_size = 200;
    reading.faults.hangup_at_frame = 5;
    printer.enable_readings(reading);
    dir.write("leiturax.txt", "previous reading\n");
    run({"leitura-x"});
    EXPECT_EQ(session->wait_exit(), 1);
    EXPECT_EQ(session->out(), "");
    EXPECT_NE(session->err().find("a conexao com o ECF caiu"), std::string::npos) << session->err();
    EXPECT_NE(session->err().find("leiturax_parcial.txt"), std::string::npos) << session->err();
    expect_plain_output();
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading\n");
    const std::string partial = dir.read("leiturax_parcial.txt");
    EXPECT_FALSE(partial.empty());
    EXPECT_EQ(printer.expected_reading("*15|TXT|CPWIN").substr(0, partial.size()), partial);
    EXPECT_FALSE(dir.exists("leiturax.txt.sha256"));
    // The partial text's copy is all that historico/ gets.
    const std::vector<std::string> copies = dir.files_in(kHistoryDirectory);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].ends_with("-leiturax_parcial.txt")) << copies[0];
    EXPECT_EQ(dir.read(std::string(kHistoryDirectory) + "/" + copies[0]), partial);
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" comando=\"*15|TXT|CPWIN\" resultado=conexao_caiu bytes=" +
                            std::to_string(partial.size()) + " duracao="),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" arquivo=\"leiturax_parcial.txt\" sha256=-"), std::string::npos) << lines[0];
}

TEST_F(CommandLine, RefusedCommandEndsAtOnceWithOne) {
    printer.set_default_answer(emu::Answer::Nak);
    printer.enable_readings({});
    const auto started = std::chrono::steady_clock::now();
    run({"leitura-x"});
    EXPECT_EQ(session->wait_exit(), 1);
    // Not the 10 s silence limit the program gives an unanswered command.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(session->out(), "");
    EXPECT_EQ(session->err(), "Tramelino: o ECF recusou o comando (respondeu NAK as tres tentativas); nada foi lido.\n");
    expect_plain_output();
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"QVCOM.ini", kCaptureLog, "ports.ini"}));
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" comando=\"*15|TXT|CPWIN\" resultado=recusado bytes=0 "), std::string::npos) << lines[0];
}

TEST_F(CommandLine, ResultThatCannotBeWrittenExitsWithFourAndTheReadingStaysComplete) {
    printer.enable_readings({});
    // Standard output on a full disk; the shell only sets it up.
    session = std::make_unique<PipeSession>("/bin/sh",
                                            std::vector<std::string>{"-c", "exec \"$0\" leitura-x >/dev/full",
                                                                     TRAMELINO_PROGRAM},
                                            dir.path());
    EXPECT_EQ(session->wait_exit(), 4);
    const std::string expected = printer.expected_reading("*15|TXT|CPWIN");
    EXPECT_EQ(session->err(), "Tramelino: erro ao escrever na saida padrao: disco cheio.\n"
                              "A leitura foi concluida e esta completa no arquivo leiturax.txt (" +
                                  std::to_string(expected.size()) + " bytes).\n");
    EXPECT_EQ(dir.read("leiturax.txt"), expected);
    EXPECT_EQ(dir.read("leiturax.txt.sha256"), sha256_hex(expected) + "  leiturax.txt\n");
}

// A reader that went away (`| true`, `2>&1 | head`) never kills the job: the
// reading is committed all the same, and the status is the documented one,
// 4 when the result itself was lost.
TEST_F(CommandLine, AClosedOutputOrErrorNeverKillsTheJob) {
    struct Case {
        const char *name;
        const char *shell;  // $0 the program; the status goes to standard output
        std::string out;    // besides the status line
        const char *status;
    };
    const Case cases[] = {
        {"standard output closed", "exec 3>&1; (\"$0\" leitura-x; echo \"status $?\" >&3) | true", "", "status 4\n"},
        // historico/ taken by a file: a warning on the closed standard error.
        {"standard error closed", "exec 3>&1; (\"$0\" leitura-x 2>&1 >&3; echo \"status $?\" >&3) | true",
         "leiturax.txt ", "status 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "leiturax.txt");
        dir.write(kHistoryDirectory, "not a directory");
        printer.enable_readings({});
        session = std::make_unique<PipeSession>("/bin/sh", std::vector<std::string>{"-c", c.shell, TRAMELINO_PROGRAM},
                                                dir.path());
        EXPECT_EQ(session->wait_exit(), 0);
        const std::string expected = printer.expected_reading("*15|TXT|CPWIN");
        const std::string result = c.out.empty() ? "" : c.out + std::to_string(expected.size()) + "\n";
        EXPECT_EQ(session->out(), result + c.status);
        EXPECT_EQ(dir.read("leiturax.txt"), expected);
        printer.clear_records();
    }
}

TEST_F(CommandLine, DetectionWhoseResultCannotBeWrittenExitsWithFour) {
    session = std::make_unique<PipeSession>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" detectar --porta \"$1\" >/dev/full", TRAMELINO_PROGRAM,
                                 printer.slave_path()},
        dir.path());
    EXPECT_EQ(session->wait_exit(), 4);
    EXPECT_NE(session->err().find("Tramelino: erro ao escrever na saida padrao: disco cheio.\n"
                                  "O ECF foi encontrado: " + printer.slave_path() + " " + printer.slave_path()),
              std::string::npos)
        << session->err();
}

TEST_F(CommandLine, UnwritableDirectoryExitsWithFourAndSendsNothing) {
    // An ordinary user in a directory that is not theirs; root would write anyway.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    if (::geteuid() == 0) {
        // The emulator's line must be open to that user too.
        ::chmod(printer.slave_path().c_str(), 0666);
    } else {
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::remove);
    }
    printer.enable_readings({});
    run({"leitura-x"}, true);
    EXPECT_EQ(session->wait_exit(), 4);
    EXPECT_EQ(session->out(), "");
    EXPECT_NE(session->err().find("leiturax.txt"), std::string::npos) << session->err();
    EXPECT_NE(session->err().find("sem permissao de gravacao no diretorio atual"), std::string::npos)
        << session->err();
    expect_plain_output();
    EXPECT_TRUE(printer.commands().empty());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"QVCOM.ini", "ports.ini"}));
}

TEST_F(CommandLine, InterruptMidReadingExitsWith130AndKeepsThePartialText) {
    emu::Printer paced({.speed = B9600, .paced = true});
    emu::ReadingOptions reading;
    reading.text_size = 30000;
    paced.enable_readings(reading);
    dir.write("ports.ini", paced.slave_path() + "\n");
    dir.write("leiturax.txt", "previous reading\n");
    run({"leitura-x"});
    // A few frames in: the reading is streaming.
    ASSERT_TRUE(paced.wait_host_answers(4, 20s));
    session->send_signal(SIGINT);
    EXPECT_EQ(session->wait_exit(), 130);
    EXPECT_FALSE(session->killed());  // it left by itself
    EXPECT_EQ(session->out(), "");
    expect_plain_output();
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading\n");
    const std::string partial = dir.read("leiturax_parcial.txt");
    EXPECT_FALSE(partial.empty());
    EXPECT_LT(partial.size(), 30000u);
    EXPECT_EQ(paced.expected_reading("*15|TXT|CPWIN").substr(0, partial.size()), partial);
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" resultado=cancelada bytes=" + std::to_string(partial.size())), std::string::npos)
        << lines[0];
    // The reading left arriving is noted for the port, not in the directory.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"QVCOM.ini", kHistoryDirectory, kCaptureLog, "leiturax.txt",
                                                 "leiturax_parcial.txt", "ports.ini"}));
    EXPECT_EQ(dir.files_in(kHistoryDirectory).size(), 1u);
    EXPECT_TRUE(read_port_note(paced.slave_path()).has_value());
}

TEST_F(CommandLine, ReadingStillArrivingFromAnInterruptedRunDelaysTheNextOne) {
    // The first run is interrupted; the printer goes on sending its reading.
    // The next run says so, waits for that reading's end, and only then
    // sends its own command: its file holds its own reading alone.
    ASSERT_NO_FATAL_FAILURE(start_long_x_reading());
    session->send_signal(SIGINT);
    ASSERT_EQ(session->wait_exit(), 130) << session->err();
    // The run leaves a note of the reading it left arriving ...
    EXPECT_TRUE(read_port_note(paced->slave_path()).has_value());
    run({"leitura-parametros"});
    ASSERT_EQ(session->wait_exit(30s), 0) << session->err();
    EXPECT_EQ(session->err(), "Tramelino: o ECF ainda envia uma leitura anterior; o comando sera enviado quando "
                              "ela terminar.\n");
    EXPECT_EQ(paced->commands(), (std::vector<std::string>{"*15|TXT|CPWIN", "*19|TXT|CPWIN"}));
    const std::string expected = paced->expected_reading("*19|TXT|CPWIN");
    EXPECT_EQ(dir.read("leiturap.txt"), expected);
    EXPECT_EQ(session->out(), "leiturap.txt " + std::to_string(expected.size()) + "\n");
    const std::vector<emu::ReadingReport> reports = paced->reading_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].completed);  // the first reading was followed to its end
    EXPECT_TRUE(reports[1].completed);
    // ... which the next run took.
    EXPECT_FALSE(read_port_note(paced->slave_path()).has_value());
}

TEST_F(CommandLine, ReadingStillArrivingFromAKilledRunDelaysTheNextOne) {
    // A run killed outright (SIGKILL, a crash) has no way out to leave its
    // note by: the note is there from the command on. The next run, started
    // while the printer still sends the first reading (it sends the frame
    // nobody answered again), waits for that reading's end.
    ASSERT_NO_FATAL_FAILURE(start_long_x_reading());
    session->send_signal(SIGKILL);
    session->wait_exit();
    ASSERT_TRUE(session->killed());
    EXPECT_TRUE(read_port_note(paced->slave_path()).has_value());
    run({"leitura-parametros"});
    ASSERT_EQ(session->wait_exit(30s), 0) << session->err();
    EXPECT_EQ(paced->commands(), (std::vector<std::string>{"*15|TXT|CPWIN", "*19|TXT|CPWIN"}));
    const std::string expected = paced->expected_reading("*19|TXT|CPWIN");
    EXPECT_EQ(dir.read("leiturap.txt"), expected);
    EXPECT_EQ(session->out(), "leiturap.txt " + std::to_string(expected.size()) + "\n");
    EXPECT_FALSE(read_port_note(paced->slave_path()).has_value());
}

TEST_F(CommandLine, TheMenuStartedAfterAnInterruptedRunAlsoWaitsForItsReading) {
    // The same note, taken by the menu: its reading waits on its own screen.
    ASSERT_NO_FATAL_FAILURE(start_long_x_reading());
    session->send_signal(SIGINT);
    ASSERT_EQ(session->wait_exit(), 130) << session->err();
    TerminalSession menu(TRAMELINO_PROGRAM, dir.path());
    ASSERT_TRUE(menu.expect(" Opcao: "));
    menu.type("6\n");
    ASSERT_TRUE(menu.expect("\n\n\n\tO ECF ainda esta enviando uma leitura anterior.")) << menu.screen();
    ASSERT_TRUE(menu.expect("\n\tA leitura foi gravada no arquivo leiturap.txt", 30s)) << menu.screen();
    EXPECT_EQ(dir.read("leiturap.txt"), paced->expected_reading("*19|TXT|CPWIN"));
    EXPECT_EQ(paced->commands(), (std::vector<std::string>{"*15|TXT|CPWIN", "*19|TXT|CPWIN"}));
    EXPECT_FALSE(read_port_note(paced->slave_path()).has_value());
}

TEST_F(CommandLine, OnATerminalOneProgressLineIsRedrawnInPlace) {
    // A few seconds at the line's pace: several progress lines.
    emu::Printer paced({.speed = B9600, .paced = true});
    emu::ReadingOptions reading;
    reading.text_size = 3000;
    paced.enable_readings(reading);
    dir.write("ports.ini", paced.slave_path() + "\n");
    TerminalSession terminal(TRAMELINO_PROGRAM, dir.path(), {"leitura-x"});
    const std::string expected = paced.expected_reading("*15|TXT|CPWIN");
    const std::string result = "leiturax.txt " + std::to_string(expected.size()) + "\n";
    ASSERT_TRUE(terminal.expect("\rRecebidos: ", 10s)) << terminal.screen();
    ASSERT_TRUE(terminal.expect("\rRecebidos: ", 10s)) << terminal.screen();
    ASSERT_TRUE(terminal.expect(result, 20s)) << terminal.screen();
    EXPECT_EQ(terminal.wait_exit(), 0);
    const std::string &screen = terminal.screen();
    // The progress line is redrawn, never scrolled: one line end closes it,
    // then the result; no escape sequence anywhere.
    EXPECT_EQ(screen.find('\033'), std::string::npos) << screen;
    const std::size_t at_result = screen.rfind(result);
    ASSERT_NE(at_result, std::string::npos);
    EXPECT_EQ(std::count(screen.begin(), screen.begin() + static_cast<long>(at_result), '\n'), 1) << screen;
    EXPECT_NE(screen.find("Recebidos: " + std::to_string(expected.size()) + " bytes em "), std::string::npos)
        << screen;
    EXPECT_EQ(dir.read("leiturax.txt"), expected);
}

}  // namespace

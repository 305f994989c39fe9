// The command line: each job's command text (the menu's, byte for byte) and
// every kind of bad command line refused with a reason.
#include "cli/command_line.h"
#include "menu/requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "menu/terminal.h"
#include "scripted_console.h"

namespace {

// Fixed date source handed to every parse and dialogue below, so each "0" or default final date in
// the expected commands reads 5/3/2006 whatever the clock says; it writes nine bytes with the
// terminator, so the buffer it gets must hold at least that.
void fifth_of_march_2006(char *date) { std::strcpy(date, "5/3/2006"); }

// One accepted command line, the menu entry it must map to, and the exact command text the menu
// would send for the same request.
struct JobCase {
    std::vector<std::string> arguments;
    // Menu entry number, compared with job.entry and passed as request_command's entry in the next
    // test; 1 to 6 in these tables.
    int entry;
    std::string command;
};

// Traced rules: CRZ numbers pad to four digits ("5" to "0005", "012" to "0012"), COO numbers to
// six ("1" to "000001"), the kind is C unless --simples appears anywhere, dates go out exactly as
// typed, and a final date or CORTE of "0" becomes the date source's 5/3/2006. With no parameters
// the range is 0000 to 9999 for CRZ, or 01/01/2004 to today for dates.
const JobCase kJobs[] = {
    {{"leitura-x"}, 5, "*15|TXT|CPWIN"},
    {{"leitura-parametros"}, 6, "*19|TXT|CPWIN"},
    // Without parameters, the menu's default request.
    {{"mf-crz"}, 1, "*17|0000|9999|C|TXT|CPWIN"},
    {{"mf-data"}, 2, "*18|01/01/2004|5/3/2006|C|TXT|CPWIN"},
    {{"mfd-coo"}, 3, "*44|TXT|CPWIN"},
    {{"mfd-data"}, 4, "*45|01/01/2004|5/3/2006|TXT|CPWIN"},
    // The same range in the simplified kind.
    {{"mf-crz", "--simples"}, 1, "*17|0000|9999|S|TXT|CPWIN"},
    {{"mf-data", "--simples"}, 2, "*18|01/01/2004|5/3/2006|S|TXT|CPWIN"},
    // With parameters, the menu's rules; the option may stand anywhere.
    {{"mf-crz", "5", "12"}, 1, "*17|0005|0012|C|TXT|CPWIN"},
    {{"mf-crz", "--simples", "5", "12"}, 1, "*17|0005|0012|S|TXT|CPWIN"},
    {{"mf-crz", "7", "7", "--simples"}, 1, "*17|0007|0007|S|TXT|CPWIN"},
    {{"mf-crz", "0", "9999"}, 1, "*17|0000|9999|C|TXT|CPWIN"},
    {{"mf-crz", "9999", "9999"}, 1, "*17|9999|9999|C|TXT|CPWIN"},  // 9999 is just a number here
    {{"mf-crz", "0005", "012"}, 1, "*17|0005|0012|C|TXT|CPWIN"},
    {{"mf-data", "01/02/06", "0"}, 2, "*18|01/02/06|5/3/2006|C|TXT|CPWIN"},
    // Real dates in each written form go out as typed; a final "0" is today.
    {{"mf-data", "1/2/2006", "05032006", "--simples"}, 2, "*18|1/2/2006|05032006|S|TXT|CPWIN"},
    {{"mf-data", "28/02/06", "28/02/06"}, 2, "*18|28/02/06|28/02/06|C|TXT|CPWIN"},
    {{"mf-data", "05/03/2006", "0"}, 2, "*18|05/03/2006|5/3/2006|C|TXT|CPWIN"},
    {{"mf-data", "29/02/2004", "01/03/2004"}, 2, "*18|29/02/2004|01/03/2004|C|TXT|CPWIN"},
    {{"mfd-coo", "1", "100", "0"}, 3, "*44|000001|000100|5/3/2006|TXT|CPWIN"},
    {{"mfd-coo", "999998", "999999", "31/12/2099"}, 3, "*44|999998|999999|31/12/2099|TXT|CPWIN"},
    {{"mfd-coo", "9999", "9999", "01/01/06"}, 3, "*44|009999|009999|01/01/06|TXT|CPWIN"},
    {{"mfd-data", "01/02/06", "0"}, 4, "*45|01/02/06|5/3/2006|TXT|CPWIN"},
    {{"mfd-data", "31/12/2005", "01/01/2006"}, 4, "*45|31/12/2005|01/01/2006|TXT|CPWIN"},
};

// SCOPED_TRACE names the failing argument vector, and the ASSERT stops that case with the parser's
// own reason if the line was refused instead of read.
TEST(CommandLine, EachJobBuildsTheMenusCommand) {
    for (const JobCase &c : kJobs) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Job job = parse_command_line(c.arguments, fifth_of_march_2006);
        ASSERT_EQ(job.kind, Job::Kind::reading) << job.error;
        EXPECT_EQ(job.entry, c.entry);
        EXPECT_EQ(job.command, c.command);
    }
}

// The same requests through the menu's dialogues give the same bytes.
TEST(CommandLine, CommandsEqualTheMenuDialogues) {
    // A command line beside the keystrokes a user would type into request_command's dialogue for
    // the same request, one answer per line; "9999" alone as the first answer gives the default
    // request, as the mf-crz, mf-data, mfd-coo and mfd-data rows show.
    struct Pair {
        std::vector<std::string> arguments;
        int entry;
        std::string script;
    } const pairs[] = {
        {{"mf-crz", "5", "12", "--simples"}, 1, "5\n12\ns\n"},
        {{"mf-crz"}, 1, "9999\n"},
        {{"mf-crz", "--simples"}, 1, "0\n9999\nS\n"},
        {{"mf-data"}, 2, "9999\n"},
        {{"mf-data", "--simples"}, 2, "01/01/2004\n0\nS\n"},
        {{"mf-data", "01/02/06", "0"}, 2, "01/02/06\n0\nc\n"},
        {{"mfd-coo", "1", "100", "0"}, 3, "1\n100\n0\n"},
        {{"mfd-coo"}, 3, "9999\n"},
        {{"mfd-data"}, 4, "9999\n"},
        {{"mfd-data", "01/02/06", "0"}, 4, "01/02/06\n0\n"},
        {{"leitura-x"}, 5, ""},
        {{"leitura-parametros"}, 6, ""},
    };
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.script);
        // The script is fed as typed input, so the dialogue consumes exactly these answers.
        ScriptedConsole terminal(p.script);
        // Both paths get the same date source, so a "0" answered in the dialogue and a "0" on the
        // command line produce the same date text.
        const std::optional<std::string> menu = request_command(terminal.console(), p.entry, fifth_of_march_2006);
        const Job job = parse_command_line(p.arguments, fifth_of_march_2006);
        // Checked before *menu below, which would otherwise read an empty optional.
        ASSERT_TRUE(menu.has_value());
        EXPECT_EQ(job.entry, p.entry);
        EXPECT_EQ(job.command, *menu);
    }
}

struct BadCase {
    std::vector<std::string> arguments;
    // Compared as a prefix only, so the real message may continue with a hint after it, such as
    // the allowed range in parentheses.
    std::string error;  // the reason given
};

// Notable rows: job names are case-sensitive; "-1" is taken as an unknown option, not a negative
// number; "+1", " 1", "" and a 20-digit number are refused, not converted; the count of parameters
// received is named; "9999" is refused as a date, and "0" is refused as an initial date. Reversed
// ranges are caught across written forms ("02/01/06" after "01012006"), and a final "0" counts as
// today, so 06/03/2006 to "0" is reversed.
const BadCase kBad[] = {
    {{"leitura-y"}, "leitura desconhecida: leitura-y"},
    {{"LEITURA-X"}, "leitura desconhecida: LEITURA-X"},
    {{"--verbose"}, "opcao desconhecida: --verbose"},
    {{"leitura-x", "-v"}, "opcao desconhecida: -v"},
    {{"leitura-x", "5"}, "leitura-x aceita nenhum parametro, mas recebeu 1"},
    {{"mf-crz", "5"}, "mf-crz aceita nenhum parametro ou dois (INICIAL FINAL), mas recebeu 1"},
    {{"mf-crz", "1", "2", "3"}, "mf-crz aceita nenhum parametro ou dois (INICIAL FINAL), mas recebeu 3"},
    {{"mfd-coo", "1", "2"}, "mfd-coo aceita nenhum parametro ou tres (INICIAL FINAL CORTE), mas recebeu 2"},
    {{"mfd-data", "01/01/06"}, "mfd-data aceita nenhum parametro ou dois (INICIAL FINAL), mas recebeu 1"},
    {{"mf-crz", "12", "5"}, "o CRZ inicial (12) nao pode ser maior que o CRZ final (5)"},
    {{"mfd-coo", "100", "1", "0"}, "o COO inicial (100) nao pode ser maior que o COO final (1)"},
    {{"mf-crz", "0", "10000"}, "CRZ invalido: \"10000\" (use um numero inteiro de 0 a 9999)"},
    {{"mf-crz", "-1", "5"}, "opcao desconhecida: -1"},
    {{"mf-crz", "+1", "5"}, "CRZ invalido: \"+1\""},
    {{"mf-crz", "1.5", "5"}, "CRZ invalido: \"1.5\""},
    {{"mf-crz", " 1", "5"}, "CRZ invalido: \" 1\""},
    {{"mf-crz", "", "5"}, "CRZ invalido: \"\""},
    {{"mf-crz", "1", "99999999999999999999"}, "CRZ invalido: \"99999999999999999999\""},
    {{"mfd-coo", "0", "1000000", "0"}, "COO invalido: \"1000000\" (use um numero inteiro de 0 a 999999)"},
    {{"mfd-coo", "x", "1", "0"}, "COO invalido: \"x\""},
    {{"mfd-coo", "1", "2", "01/01/20066"}, "data invalida: \"01/01/20066\""},
    {{"mfd-coo", "1", "2", "31/04/2006"}, "data invalida: \"31/04/2006\""},
    {{"mf-data", "", "0"}, "data invalida: \"\""},
    {{"mf-data", "01|02|06", "0"}, "data invalida: \"01|02|06\""},
    {{"mfd-data", "01/02/06", "0\n"}, "data invalida: \"0\n\""},
    // Only real calendar dates; "0" is today only as the final date and CORTE.
    {{"mf-data", "29/02/2006", "0"}, "data invalida: \"29/02/2006\""},
    {{"mf-data", "01/13/2006", "0"}, "data invalida: \"01/13/2006\""},
    {{"mf-data", "00/01/2006", "0"}, "data invalida: \"00/01/2006\""},
    {{"mf-data", "9999", "01022006"}, "data invalida: \"9999\""},
    {{"mf-data", "010206", "0"}, "data invalida: \"010206\""},
    {{"mf-data", "1/2/206", "0"}, "data invalida: \"1/2/206\""},
    {{"mf-data", "01-02-2006", "0"}, "data invalida: \"01-02-2006\""},
    {{"mf-data", "31/12/2006", "00"}, "data invalida: \"00\""},
    {{"mf-data", "0", "0"}, "data inicial invalida: \"0\""},
    {{"mfd-data", "0", "01/01/2006"}, "data inicial invalida: \"0\""},
    // A reversed range, written in any form.
    {{"mf-data", "31/12/2020", "01/01/2020"}, "a data inicial (31/12/2020) nao pode ser maior que a data final (01/01/2020)"},
    {{"mfd-data", "02/01/06", "01012006"}, "a data inicial (02/01/06) nao pode ser maior que a data final (01012006)"},
    {{"mf-data", "06/03/2006", "0", "--simples"}, "a data inicial (06/03/2006) nao pode ser maior que a data final (0)"},
    {{"mfd-coo", "--simples"}, "a opcao --simples nao vale para mfd-coo"},
    {{"leitura-x", "--simples"}, "a opcao --simples nao vale para leitura-x"},
    {{"--version", "x"}, "--version nao aceita parametros"},
};

// Each refused line must say usage_error, start its message with the expected reason, and carry no
// command, so nothing could be sent to the printer.
TEST(CommandLine, BadCommandLinesSayWhatIsWrong) {
    for (const BadCase &c : kBad) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Job job = parse_command_line(c.arguments, fifth_of_march_2006);
        EXPECT_EQ(job.kind, Job::Kind::usage_error);
        // substr of a shorter message still yields a string that fails the equality, so a
        // truncated reason is caught too.
        EXPECT_EQ(job.error.substr(0, c.error.size()), c.error);
        EXPECT_TRUE(job.command.empty());
    }
}

// An empty argument list opens the menu; --help or -h turns any line into help, even one that is
// otherwise refused for a reversed range or an unknown job name.
TEST(CommandLine, NoArgumentsIsTheMenuAndHelpWinsAnywhere) {
    EXPECT_EQ(parse_command_line({}, fifth_of_march_2006).kind, Job::Kind::menu);
    for (const auto &arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"leitura-x", "--help"}, {"mf-crz", "12", "5", "-h"}, {"nada", "--help"}}) {
        EXPECT_EQ(parse_command_line(arguments, fifth_of_march_2006).kind, Job::Kind::help);
    }
    EXPECT_EQ(parse_command_line({"--version"}, fifth_of_march_2006).kind, Job::Kind::version);
    EXPECT_EQ(parse_command_line({"detectar"}, fifth_of_march_2006).kind, Job::Kind::detect);
    // detectar takes no positional parameter, so a port named this way is refused; the port is
    // given through --porta instead, as the later test shows.
    const Job extra = parse_command_line({"detectar", "COM1"}, fifth_of_march_2006);
    EXPECT_EQ(extra.kind, Job::Kind::usage_error);
    EXPECT_EQ(extra.error, "detectar nao aceita parametros");
}

// Help must name every job, every option and every exit status; the statuses are searched with two
// leading spaces and one trailing space so a digit inside other text cannot satisfy the check.
TEST(CommandLine, HelpDocumentsEveryJobAndExitStatus) {
    const std::string help = help_text();
    for (const char *word : {"leitura-x", "leitura-parametros", "mf-crz", "mf-data", "mfd-coo", "mfd-data", "detectar",
                             "--simples", "--sem-espera", "--version", "  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "128+N", "130"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    // No escape byte anywhere, so the help is plain text even when it is written to a pipe or a
    // file.
    EXPECT_EQ(help.find('\033'), std::string::npos);
    // rfind from position 0 returning 0 is a starts-with test; the version line must also end with
    // a newline.
    EXPECT_EQ(version_text().rfind("Tramelino ", 0), 0u);
    EXPECT_EQ(version_text().back(), '\n');
}

}  // namespace

namespace {

// --porta and --velocidade: on every job, before or after its name, for
// this run only; every bad or repeated one refused.
TEST(CommandLine, PortAndSpeedForThisRunStandAnywhere) {
    // An empty port or speed means the option was not given for that run.
    struct Case {
        std::vector<std::string> arguments;
        Job::Kind kind;
        std::string port;
        std::string speed;
    } const cases[] = {
        {{"leitura-x", "--porta", "/dev/ttyUSB0", "--velocidade", "115200"}, Job::Kind::reading, "/dev/ttyUSB0",
         "115200"},
        {{"--porta", "COM2", "mf-crz", "5", "12"}, Job::Kind::reading, "COM2", ""},
        {{"--velocidade=57600", "mfd-data", "01/02/06", "0"}, Job::Kind::reading, "", "57600"},
        {{"detectar", "--porta=COMX"}, Job::Kind::detect, "COMX", ""},
        {{"--velocidade", "9600", "detectar", "--porta", "/dev/serial/by-id/usb-ECF"}, Job::Kind::detect,
         "/dev/serial/by-id/usb-ECF", "9600"},
        {{"leitura-x"}, Job::Kind::reading, "", ""},
    };
    // Options may come before or after the job name, as separate words or joined with "=", for
    // readings and for detectar alike.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Job job = parse_command_line(c.arguments, fifth_of_march_2006);
        ASSERT_EQ(job.kind, c.kind) << job.error;
        EXPECT_EQ(job.choice.port, c.port);
        EXPECT_EQ(job.choice.speed, c.speed);
    }
    // The job's own parameters are unchanged by the options between them.
    const Job job = parse_command_line({"mf-crz", "5", "--porta", "COM1", "12"}, fifth_of_march_2006);
    // The option and its value are taken out before the positional parameters are read, so "5" and
    // "12" still form the range.
    EXPECT_EQ(job.command, "*17|0005|0012|C|TXT|CPWIN");
    // --sem-espera, for one reading, before or after its name.
    for (const auto &arguments : std::vector<std::vector<std::string>>{
             {"leitura-x", "--sem-espera"}, {"--sem-espera", "mf-crz", "5", "12"}, {"leitura-x"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const Job waived = parse_command_line(arguments, fifth_of_march_2006);
        ASSERT_EQ(waived.kind, Job::Kind::reading) << waived.error;
        // Only the first two vectors carry --sem-espera, and those are exactly the ones with more
        // than one argument, so the size tells which should set no_wait.
        EXPECT_EQ(waived.no_wait, arguments.size() > 1);
    }
    // --sem-espera takes no value, so the "12" after it stays the final CRZ.
    EXPECT_EQ(parse_command_line({"mf-crz", "5", "--sem-espera", "12"}, fifth_of_march_2006).command,
              "*17|0005|0012|C|TXT|CPWIN");
}

// COM1, COM2 and COMX are accepted elsewhere but COM5 is not; a device path must begin with "/";
// 4800 and a speed with a trailing space are refused; a repeated option is refused even with the
// same value; the options alone, without a reading or detectar, are refused; and the --version
// error takes precedence over a following option.
TEST(CommandLine, BadPortOrSpeedOptionsAreUsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    } const cases[] = {
        {{"leitura-x", "--porta"}, "falta o valor de --porta"},
        {{"leitura-x", "--velocidade"}, "falta o valor de --velocidade"},
        {{"leitura-x", "--porta", "COM5"}, "porta invalida: \"COM5\""},
        {{"leitura-x", "--porta", "ttyUSB0"}, "porta invalida: \"ttyUSB0\""},  // a path must start at /
        {{"leitura-x", "--porta", ""}, "porta invalida: \"\""},
        {{"leitura-x", "--velocidade", "4800"}, "velocidade invalida: \"4800\""},
        {{"leitura-x", "--velocidade", "9600 "}, "velocidade invalida: \"9600 \""},
        {{"leitura-x", "--porta", "COM1", "--porta", "COM2"}, "--porta foi dada mais de uma vez"},
        {{"detectar", "--velocidade=9600", "--velocidade=9600"}, "--velocidade foi dada mais de uma vez"},
        {{"--porta", "COM1"}, "--porta e --velocidade valem so com uma leitura ou detectar"},
        {{"--version", "--velocidade", "9600"}, "--version nao aceita parametros"},
        {{"detectar", "COM1"}, "detectar nao aceita parametros"},
        {{"detectar", "--sem-espera"}, "a opcao --sem-espera nao vale para detectar"},
        {{"--sem-espera"}, "--sem-espera vale so com uma leitura"},
        {{"--version", "--sem-espera"}, "--version nao aceita parametros"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Job job = parse_command_line(c.arguments, fifth_of_march_2006);
        ASSERT_EQ(job.kind, Job::Kind::usage_error);
        // rfind with position 0 is a starts-with test, so a longer message passes when its
        // beginning matches.
        EXPECT_EQ(job.error.rfind(c.error, 0), 0u) << job.error;
    }
}

}  // namespace

namespace {

// Messages: in a log each line is stamped with the local date and time in
// ISO 8601 and never broken; on a terminal, unstamped and broken at spaces
// to the terminal's width, off its last column (what follows indented),
// never mid-word.
TEST(Messages, AreStampedInALogAndFittedToATerminalsWidth) {
    // getenv's pointer may be invalidated by the setenv below, so its text is copied into kept
    // before TZ changes.
    const char *old_zone = std::getenv("TZ");
    const std::string kept = old_zone ? old_zone : "";
    ::setenv("TZ", "<-03>3", 1);
    ::tzset();
    // 2026-12-13 18:04:05 UTC.
    const auto when = std::chrono::system_clock::from_time_t(1797185045);
    const std::string text = "Tramelino: a conexao com o ECF nao pode ser aberta: /dev/ttyS1 nao e uma porta serial.\n"
                             "O comando nao foi enviado ao ECF.\n";
    // Log mode: each line is stamped and kept whole, though the first line is longer than the 80
    // columns given.
    EXPECT_EQ(message_lines(text, false, 80, when),
              "2026-12-13T15:04:05-03:00 Tramelino: a conexao com o ECF nao pode ser aberta: /dev/ttyS1 nao e uma "
              "porta serial.\n2026-12-13T15:04:05-03:00 O comando nao foi enviado ao ECF.\n");
    // Terminal mode at width 40: "Tramelino: a conexao com o ECF nao pode" is 39 columns, and
    // adding " ser" would make 43, so the line breaks there; the next row, indented two spaces,
    // reaches 34 at "uma", and " porta" would make exactly 40, the last column, so it breaks
    // again.
    EXPECT_EQ(message_lines(text, true, 40, when),
              "Tramelino: a conexao com o ECF nao pode\n  ser aberta: /dev/ttyS1 nao e uma\n  porta serial.\n"
              "O comando nao foi enviado ao ECF.\n");
    // At 132 columns both lines fit, so the text comes back unchanged and unstamped.
    EXPECT_EQ(message_lines(text, true, 132, when), text);
    // Restores the saved zone, or removes TZ if there was none, and tzset applies it so later
    // tests see the original local time.
    if (old_zone) ::setenv("TZ", kept.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace

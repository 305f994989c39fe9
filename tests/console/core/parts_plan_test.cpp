// A job in parts: how a range is split, the commands and file names of its
// parts, the dates it takes, and what it refuses before anything is sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/calendar_date.h"
#include "cli/command_line.h"
#include "core/parts_folder.h"
#include "core/parts_plan.h"

namespace {

using namespace std::chrono;

void fixed_today(char *date) { std::strcpy(date, "5/3/2021"); }

std::vector<std::string> args(std::initializer_list<const char *> list) { return {list.begin(), list.end()}; }

TEST(PartsPlan, SplitsTheRangeIntoConsecutiveParts) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> commands;
        std::vector<std::string> files;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        // Dates across a month's end, the last part shorter.
        {args({"mfd-data", "25/01/2021", "10/02/2021", "--partes", "7"}),
         {"*45|25/01/2021|31/01/2021|TXT|CPWIN", "*45|01/02/2021|07/02/2021|TXT|CPWIN",
          "*45|08/02/2021|10/02/2021|TXT|CPWIN"},
         {"20210125-20210131.txt", "20210201-20210207.txt", "20210208-20210210.txt"},
         {"25/01/2021 a 31/01/2021", "01/02/2021 a 07/02/2021", "08/02/2021 a 10/02/2021"}},
        // The leap day, short forms of dates, --partes before the range and --simples after.
        {args({"mf-data", "--partes", "2", "28/02/20", "01032020", "--simples"}),
         {"*18|28/02/2020|29/02/2020|S|TXT|CPWIN", "*18|01/03/2020|01/03/2020|S|TXT|CPWIN"},
         {"20200228-20200229.txt", "20200301-20200301.txt"},
         {"28/02/2020 a 29/02/2020", "01/03/2020 a 01/03/2020"}},
        // A range not divisible by N.
        {args({"mf-crz", "1", "25", "--partes", "10"}),
         {"*17|0001|0010|C|TXT|CPWIN", "*17|0011|0020|C|TXT|CPWIN", "*17|0021|0025|C|TXT|CPWIN"},
         {"0001-0010.txt", "0011-0020.txt", "0021-0025.txt"},
         {"CRZ 0001 a 0010", "CRZ 0011 a 0020", "CRZ 0021 a 0025"}},
        // N = 1, and the cut-off date "0" as today, written out.
        {args({"mfd-coo", "600", "602", "0", "--partes", "1"}),
         {"*44|000600|000600|05/03/2021|TXT|CPWIN", "*44|000601|000601|05/03/2021|TXT|CPWIN",
          "*44|000602|000602|05/03/2021|TXT|CPWIN"},
         {"000600-000600.txt", "000601-000601.txt", "000602-000602.txt"},
         {"COO 000600 a 000600", "COO 000601 a 000601", "COO 000602 a 000602"}},
        // A single number, N larger than the range; "0" as the final date.
        {args({"mf-crz", "7", "7", "--partes", "100"}), {"*17|0007|0007|C|TXT|CPWIN"}, {"0007-0007.txt"},
         {"CRZ 0007 a 0007"}},
        {args({"mfd-data", "04/03/2021", "0", "--partes", "5"}), {"*45|04/03/2021|05/03/2021|TXT|CPWIN"},
         {"20210304-20210305.txt"}, {"04/03/2021 a 05/03/2021"}},
        // A year's end.
        {args({"mfd-data", "30/12/2020", "02/01/2021", "--partes", "2"}),
         {"*45|30/12/2020|31/12/2020|TXT|CPWIN", "*45|01/01/2021|02/01/2021|TXT|CPWIN"},
         {"20201230-20201231.txt", "20210101-20210102.txt"}, {"30/12/2020 a 31/12/2020", "01/01/2021 a 02/01/2021"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + " " + c.arguments[2]);
        const Job job = parse_command_line(c.arguments, fixed_today);
        ASSERT_EQ(job.kind, Job::Kind::reading) << job.error;
        ASSERT_TRUE(job.parts);
        ASSERT_EQ(job.parts->count(), c.commands.size());
        for (std::size_t k = 0; k < c.commands.size(); ++k) {
            const Part part = job.parts->part(k);
            EXPECT_EQ(part.command, c.commands[k]);
            EXPECT_EQ(part.file_name, c.files[k]);
            EXPECT_EQ(part.range, c.ranges[k]);
        }
    }
}

TEST(PartsPlan, CanonicalArgumentsNameTheSameJobOnAnyDay) {
    const Job a = parse_command_line(args({"mfd-coo", "1", "0100", "0", "--partes", "10"}), fixed_today);
    ASSERT_TRUE(a.parts);
    EXPECT_EQ(a.parts->arguments(), "mfd-coo 000001 000100 05/03/2021 --partes 10");
    const Job b = parse_command_line(args({"mf-data", "1/3/2021", "0", "--simples", "--partes", "3"}), fixed_today);
    ASSERT_TRUE(b.parts);
    EXPECT_EQ(b.parts->arguments(), "mf-data 01/03/2021 05/03/2021 --simples --partes 3");
    // The canonical words plan the same parts again.
    std::vector<std::string> words;
    for (std::size_t at = 0, next; at != std::string::npos; at = next == std::string::npos ? next : next + 1) {
        next = b.parts->arguments().find(' ', at);
        words.push_back(b.parts->arguments().substr(at, next - at));
    }
    const Job again = parse_command_line(words, [](char *date) { std::strcpy(date, "1/1/2030"); });
    ASSERT_TRUE(again.parts);
    EXPECT_EQ(again.parts->arguments(), b.parts->arguments());
    EXPECT_EQ(again.parts->part(0).command, b.parts->part(0).command);
}

TEST(PartsPlan, RefusesWhatCannotBeSplit) {
    const struct {
        std::vector<std::string> arguments;
        const char *reason;  // a piece of the message
    } cases[] = {
        {args({"mf-crz", "--partes", "10"}), "INICIAL FINAL"},
        {args({"mfd-coo", "1", "10", "--partes", "2"}), "INICIAL FINAL CORTE"},
        {args({"mf-crz", "1", "10", "--partes"}), "--partes precisa"},
        {args({"mf-crz", "1", "10", "--partes", "0"}), "numero de partes invalido"},
        {args({"mf-crz", "1", "10", "--partes", "-3"}), "numero de partes invalido"},
        {args({"mf-crz", "1", "10", "--partes", "2x"}), "numero de partes invalido"},
        {args({"mf-crz", "10", "1", "--partes", "2"}), "nao pode ser maior"},
        {args({"mf-crz", "1", "10000", "--partes", "2"}), "CRZ invalido"},
        {args({"mfd-coo", "1", "1000000", "0", "--partes", "2"}), "COO invalido"},
        {args({"mfd-coo", "1", "10", "31/02/2021", "--partes", "2"}), "data invalida"},
        {args({"mfd-data", "29/02/2021", "10/03/2021", "--partes", "2"}), "data invalida"},
        {args({"mfd-data", "0", "10/03/2021", "--partes", "2"}), "data invalida"},
        {args({"mfd-data", "1/2/3", "10/03/2021", "--partes", "2"}), "data invalida"},
        {args({"mfd-data", "2021-03-01", "10/03/2021", "--partes", "2"}), "data invalida"},
        {args({"mf-data", "10/03/2021", "09/03/2021", "--partes", "2"}), "nao pode ser posterior"},
        {args({"leitura-x", "--partes", "2"}), "nao vale para leitura-x"},
        {args({"leitura-parametros", "--partes", "2"}), "nao vale para leitura-parametros"},
        {args({"detectar", "--partes", "2"}), "nao vale para detectar"},
        {args({"--partes", "2"}), "--partes e --abandonar valem so com"},
        {args({"mf-crz", "1", "10", "--abandonar"}), "--abandonar vale so com"},
        // Given twice, in any of its forms, even with the same N.
        {args({"mf-crz", "1", "10", "--partes", "2", "--partes", "3"}), "--partes foi dada mais de uma vez"},
        {args({"--partes=2", "mf-crz", "1", "10", "--partes=2"}), "--partes foi dada mais de uma vez"},
        // The bounds, named: N, the count of parts (with the least N that
        // fits), the first date.
        {args({"mf-crz", "1", "10", "--partes", "100000000"}), "de 1 a 99999999"},
        {args({"mfd-coo", "0", "999999", "0", "--partes", "1"}),
         "--partes 1 dividiria a faixa em 1000000 partes; o maximo e 100000 partes (use --partes 10 ou mais)"},
        {args({"mfd-data", "01/01/1990", "31/12/9999", "--partes", "1"}), "o maximo e 100000 partes (use --partes 30"},
        {args({"mfd-data", "01/01/0000", "31/12/9999", "--partes", "1"}), "data anterior a 01/01/1990: \"01/01/0000\""},
        {args({"mf-data", "31/12/1989", "05/01/1990", "--partes", "7"}), "data anterior a 01/01/1990"},
        {args({"mfd-coo", "1", "10", "31/12/1989", "--partes", "2"}), "data anterior a 01/01/1990"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        const Job job = parse_command_line(c.arguments, fixed_today);
        EXPECT_EQ(job.kind, Job::Kind::usage_error);
        EXPECT_NE(job.error.find(c.reason), std::string::npos) << job.error;
    }
}

// --partes is an option like --porta: before or after the job's name,
// "--partes N" or "--partes=N"; --abandonar anywhere on the same command.
// Up to the bounds, the plan is made whatever its size.
TEST(PartsPlan, OptionStandsAnywhereOnTheLine) {
    const struct {
        std::vector<std::string> arguments;
        const char *canonical;
        bool abandon;
    } cases[] = {
        {args({"mf-crz", "1", "9", "--partes", "3"}), "mf-crz 0001 0009 --partes 3", false},
        {args({"--partes", "3", "mf-crz", "1", "9"}), "mf-crz 0001 0009 --partes 3", false},
        {args({"mf-crz", "--partes=3", "1", "9"}), "mf-crz 0001 0009 --partes 3", false},
        {args({"--porta=/dev/ttyUSB0", "--partes=3", "mf-crz", "1", "--velocidade", "9600", "9"}),
         "mf-crz 0001 0009 --partes 3", false},
        {args({"--abandonar", "mfd-coo", "1", "9", "0", "--partes", "3"}), "mfd-coo 000001 000009 05/03/2021 --partes 3",
         true},
        {args({"mfd-coo", "1", "9", "--partes", "3", "0", "--abandonar"}), "mfd-coo 000001 000009 05/03/2021 --partes 3",
         true},
        // Exactly the most parts, and the first date.
        {args({"mfd-coo", "0", "999999", "0", "--partes", "10"}), "mfd-coo 000000 999999 05/03/2021 --partes 10", false},
        {args({"mfd-data", "01/01/1990", "31/12/9999", "--partes", "99999999"}),
         "mfd-data 01/01/1990 31/12/9999 --partes 99999999", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Job job = parse_command_line(c.arguments, fixed_today);
        ASSERT_EQ(job.kind, Job::Kind::reading) << job.error;
        ASSERT_TRUE(job.parts);
        EXPECT_EQ(job.parts->arguments(), c.canonical);
        EXPECT_EQ(job.abandon, c.abandon);
    }
    const Job most = parse_command_line(args({"mfd-coo", "0", "999999", "0", "--partes", "10"}), fixed_today);
    ASSERT_TRUE(most.parts);
    EXPECT_EQ(most.parts->count(), 100000u);
    EXPECT_EQ(most.parts->part(99999).range, "COO 999990 a 999999");
}

// The printer's serial is the first "FAB:" line's, as the printer puts it
// on every fiscal document; a part joins a job only from the same printer.
TEST(JobPrinter, SerialFromTheReadingAndTheSamePrinter) {
    const struct {
        const char *text;
        const char *serial;
    } cases[] = {
        {"MERCADO\r\nLEITURA X\r\nECF-IF  VERSAO:01.00.04\r\nFAB:BE091010100011223344   19/03/2020 19:00:00\r\n",
         "BE091010100011223344"},
        {"a\n  FAB: XY12 \nFAB:ZZ99\n", "XY12"},                 // leading spaces; the first line counts
        {"a\nFAB:LAST0001   01/01/2021", "LAST0001"},           // the last line without its line end
        {"a\nNOTA FAB:XX\nFABRICANTE\n", ""},                 // only at a line's start, only "FAB:"
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::fputs(c.text, file);
        std::fflush(file);
        EXPECT_EQ(printer_serial(fileno(file)), c.serial);
        std::fclose(file);
    }
    const JobPrinter a{"AAAA1111", "188:0", "/dev/ttyUSB0"};
    const struct {
        JobPrinter recorded, current;
        bool same;
    } pairs[] = {
        {a, {"AAAA1111", "188:1", "/dev/ttyUSB1"}, true},   // another adapter, the same serial
        {a, {"BBBB2222", "188:0", "/dev/ttyUSB0"}, false},  // the same adapter, another printer
        {a, {"", "188:0", "/dev/ttyUSB0"}, true},           // no serial this time: the port says
        {a, {"", "188:1", "/dev/ttyUSB1"}, false},
        {{"", "188:0", "/dev/ttyUSB0"}, {"BBBB2222", "188:0", "/dev/ttyUSB0"}, true},
        {{"", "188:0", "/dev/ttyUSB0"}, {"BBBB2222", "188:1", "/dev/ttyUSB1"}, false},
        {{}, {"BBBB2222", "188:1", "/dev/ttyUSB1"}, true},  // nothing recorded: any printer
    };
    for (const auto &p : pairs) {
        SCOPED_TRACE(p.recorded.serial + "@" + p.recorded.port + " / " + p.current.serial + "@" + p.current.port);
        EXPECT_EQ(same_printer(p.recorded, p.current), p.same);
    }
    // What is learned fills only what was not known.
    EXPECT_EQ(learned({"", "188:0", "/dev/ttyUSB0"}, {"BBBB2222", "188:0", "/dev/ttyUSB0"}),
              (JobPrinter{"BBBB2222", "188:0", "/dev/ttyUSB0"}));
    EXPECT_EQ(learned(a, {"AAAA1111", "188:1", "/dev/ttyUSB1"}), a);
}

TEST(CalendarDate, TakesTheThreeFormsAndTheCalendar) {
    const year_month_day today{year{2021}, March, day{5}};
    const struct {
        const char *text;
        std::optional<year_month_day> date;
    } cases[] = {
        {"29/02/2024", year{2024} / 2 / 29}, {"29/02/24", year{2024} / 2 / 29}, {"29022024", year{2024} / 2 / 29},
        {"1/3/2021", year{2021} / 3 / 1},    {"0", today},                      {"29/02/2023", std::nullopt},
        {"31/04/2021", std::nullopt},        {"00/01/2021", std::nullopt},      {"01/00/2021", std::nullopt},
        {"01/01/021", std::nullopt},         {"0101202", std::nullopt},         {"01/01/2021/", std::nullopt},
        {"", std::nullopt},                  {"aa/bb/cccc", std::nullopt},      {"+1/01/2021", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_calendar_date(c.text, today), c.date);
    }
    EXPECT_EQ(printer_date(year{2021} / 1 / 5), "05/01/2021");
    EXPECT_EQ(file_date(year{2021} / 1 / 5), "20210105");
}

// One formatter writes every time: file names (which sort in time order),
// the trail and the messages; a format too long for it gives nothing.
TEST(CalendarDate, TimesAreWrittenByOneFormatter) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 3;
    when.tm_hour = 9;
    when.tm_min = 5;
    when.tm_sec = 7;
    EXPECT_EQ(time_text(when, kFileTimeFormat), "20261203-090507");
    EXPECT_EQ(time_text(when, "%d/%m/%Y %H:%M:%S"), "03/12/2026 09:05:07");
    EXPECT_EQ(time_text(when, std::string(70, 'x').c_str()), "");
    std::tm later = when;
    later.tm_sec = 10;
    later.tm_hour = 10;
    EXPECT_LT(time_text(when, kFileTimeFormat), time_text(later, kFileTimeFormat));
    // The local time at an instant is the calendar's, fields and all.
    std::tm local = when;
    local.tm_isdst = -1;
    const std::time_t instant = std::mktime(&local);
    const std::tm back = local_time_at(instant);
    EXPECT_EQ(time_text(back, "%Y-%m-%d %H:%M:%S"), "2026-12-03 09:05:07");
}

TEST(PartsPlan, HelpAndUsageDescribeTheOption) {
    for (const std::string &text : {usage_text(), help_text()}) {
        EXPECT_NE(text.find("--partes N"), std::string::npos);
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
            EXPECT_LE(end - from, 80u) << text.substr(from, end - from);
    }
    for (const char *word : {"SHA256SUMS", "leituramfd.partes/", "historico/", "sha256sum -c"})
        EXPECT_NE(help_text().find(word), std::string::npos) << word;
}

}  // namespace

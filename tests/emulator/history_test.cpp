// The printer's history: a ranged reading holds exactly the records of the
// past inside its range, in order, whatever the range's kind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "printer_emulator.h"

namespace {

using namespace std::chrono;

// The numbers of the records a reading text holds, read off its lines:
// "REDUCAO Z  CRZ:0001 ..." for a Z reduction, "... CCF:000001 COO:000001"
// for a document.
std::vector<unsigned> records_in(const std::string &text) {
    std::vector<unsigned> numbers;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        unsigned n = 0;
        if (line.rfind("REDUCAO Z  CRZ:", 0) == 0 && std::sscanf(line.c_str() + 15, "%4u", &n) == 1)
            numbers.push_back(n);
        if (const auto at = line.find("CCF:"); at != std::string::npos &&
                                               std::sscanf(line.c_str() + at, "CCF:%*6u COO:%6u", &n) == 1)
            numbers.push_back(n);
        pos = end + 1;
    }
    return numbers;
}

year_month_day date(int y, unsigned m, unsigned d) { return year_month_day{year{y}, month{m}, day{d}}; }

TEST(History, RangedReadingsHoldExactlyTheRecordsInRange) {
    const emu::ReadingOptions options{.seed = 11, .history_days = 40};
    const emu::PrinterHistory history = emu::printer_history(options);
    ASSERT_EQ(history.reductions.size(), 40u);
    ASSERT_GE(history.documents.size(), 40u);
    // The history crosses the leap day and a month's end, and holds records on both.
    auto count_on = [&](const std::vector<emu::HistoryRecord> &records, year_month_day d) {
        return std::count_if(records.begin(), records.end(), [&](const auto &r) { return r.date == d; });
    };
    ASSERT_EQ(count_on(history.reductions, date(2020, 2, 29)), 1);
    ASSERT_GT(count_on(history.documents, date(2020, 3, 2)), 0);

    auto numbers = [](const std::vector<emu::HistoryRecord> &records, auto keep) {
        std::vector<unsigned> out;
        for (const auto &r : records)
            if (keep(r)) out.push_back(r.number);
        return out;
    };
    auto dated = [](year_month_day first, year_month_day last) {
        return [=](const emu::HistoryRecord &r) { return sys_days(first) <= sys_days(r.date) && r.date <= last; };
    };
    auto numbered = [](unsigned first, unsigned last) {
        return [=](const emu::HistoryRecord &r) { return first <= r.number && r.number <= last; };
    };
    const unsigned last_coo = history.documents.back().number;
    const struct {
        std::string command;
        std::vector<unsigned> expected;
    } cases[] = {
        {"*17|0003|0007|C|TXT|CPWIN", numbers(history.reductions, numbered(3, 7))},
        {"*17|0005|0005|S|TXT|CPWIN", {5}},
        {"*17|0000|9999|C|TXT|CPWIN", numbers(history.reductions, numbered(0, 9999))},
        {"*17|0041|0050|C|TXT|CPWIN", {}},
        // Dates compared as dates, not as text: across the leap day and the month's end.
        {"*18|27/02/2020|03/03/2020|C|TXT|CPWIN", numbers(history.reductions, dated(date(2020, 2, 27), date(2020, 3, 3)))},
        {"*18|29/02/20|29022020|S|TXT|CPWIN", numbers(history.reductions, dated(date(2020, 2, 29), date(2020, 2, 29)))},
        {"*18|01/01/2004|31/12/2099|C|TXT|CPWIN", numbers(history.reductions, numbered(0, 9999))},
        {"*18|30/02/2020|03/03/2020|C|TXT|CPWIN", {}},
        {"*44|TXT|CPWIN", numbers(history.documents, numbered(0, 999999))},
        {"*44|000010|000020|31/12/2099|TXT|CPWIN", numbers(history.documents, numbered(10, 20))},
        // The cut-off date leaves out what came after it.
        {"*44|000001|999999|08/02/2020|TXT|CPWIN",
         numbers(history.documents, dated(date(2004, 1, 1), date(2020, 2, 8)))},
        {"*44|000001|000001|31/12/2099|TXT|CPWIN", {1}},
        // Beyond the printer's history.
        {"*44|" + std::to_string(last_coo + 1) + "|999999|31/12/2099|TXT|CPWIN", {}},
        {"*45|25/02/2020|02/03/2020|TXT|CPWIN", numbers(history.documents, dated(date(2020, 2, 25), date(2020, 3, 2)))},
        {"*45|01/03/2020|29/02/2020|TXT|CPWIN", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const std::string text = emu::reading_text(c.command, options);
        EXPECT_EQ(records_in(text), c.expected);
        EXPECT_EQ(text.find("NENHUM REGISTRO NO PERIODO") != std::string::npos, c.expected.empty());
        // The text reaches the host record by record as any reading does.
        const std::vector<std::uint8_t> stream = emu::reading_stream(c.command, options);
        EXPECT_EQ(stream.back(), '+');
        EXPECT_EQ(text.find_first_of("!>+"), std::string::npos);
    }
}

TEST(History, DocumentsCarryAccentsInThePrintersCodePage) {
    const std::string tape = emu::reading_text("*44|TXT|CPWIN", {.seed = 3, .history_days = 30});
    // FEIJÃO, AÇÚCAR, CAFÉ, MAÇÃ, PÃO FRANCÊS in Windows-1252, never as UTF-8.
    EXPECT_NE(tape.find_first_of("\xC3\xC7\xC9\xCA\xDA"), std::string::npos);
    EXPECT_EQ(tape.find("\xC3\x83"), std::string::npos);
}

TEST(History, XReadingShowsTheCurrentCounters) {
    const emu::ReadingOptions options{.seed = 4, .history_days = 12};
    const emu::PrinterHistory history = emu::printer_history(options);
    const std::string x = emu::reading_text("*15|TXT|CPWIN", options);
    char crz[8], coo[8];
    std::snprintf(crz, sizeof crz, "%04u", history.reductions.back().number);
    std::snprintf(coo, sizeof coo, "%06u", history.documents.back().number);
    EXPECT_EQ(history.reductions.back().number, 12u);
    EXPECT_NE(x.find(std::string(".") + crz + "\r\n"), std::string::npos) << x;
    EXPECT_NE(x.find(std::string(".") + coo + "\r\n"), std::string::npos) << x;
    // Without a history the readings are the generated ones of before.
    EXPECT_EQ(emu::reading_text("*15|TXT|CPWIN", {.seed = 4}).find("CONTADOR DE REDUCOES"), std::string::npos);
}

TEST(History, PrinterDates) {
    const struct {
        const char *text;
        std::optional<year_month_day> date;
    } cases[] = {
        {"29/02/2020", date(2020, 2, 29)}, {"29/02/20", date(2020, 2, 29)}, {"29022020", date(2020, 2, 29)},
        {"5/3/2006", date(2006, 3, 5)},    {"29/02/2021", std::nullopt},   {"31/04/2020", std::nullopt},
        {"01/13/2020", std::nullopt},      {"0", std::nullopt},            {"2020-02-01", std::nullopt},
        {"01/02/020", std::nullopt},       {"", std::nullopt},             {"01/02/2020x", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(emu::parse_printer_date(c.text), c.date);
    }
}

}  // namespace

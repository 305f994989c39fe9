/*
 * Builds the text of each printer reading command. Each builder fills a printf pattern through
 * format_command, and the date builders first pass the final or cut-off date through
 * date_or_today, so that a "0" becomes the date today() writes. default_command puts together the
 * requests made when no range is chosen.
 */
#include "core/commands.h"

#include <cstdio>

#include "core/calendar_date.h"

namespace {

// First date of the default requests: the fiscal memory holds nothing older.
constexpr char kDefaultStartDate[] = "01/01/2004";

template <typename... Args>
std::string format_command(const char *format, Args... args) {
    // snprintf writes at most 63 characters and the terminator here, cutting off anything longer.
    char command[64];
    std::snprintf(command, sizeof command, format, args...);
    return command;
}

// "0" as a final or cut-off date stands for today.
std::string date_or_today(const std::string &date, TodayFunction today) {
    if (date != "0") return date;
    char field[kDateField] = {};
    today(field);
    return field;
}

}  // namespace

std::string default_command(int entry, TodayFunction today) {
    switch (entry) {
    case 1: return "*17|0000|9999|C|TXT|CPWIN";
    // Entries 2 and 4 run from kDefaultStartDate through today, with "0" standing for today.
    case 2: return fiscal_memory_dates_command(kDefaultStartDate, "0", 'C', today);
    case 3: return "*44|TXT|CPWIN";
    case 4: return detail_tape_dates_command(kDefaultStartDate, "0", today);
    case 5: return "*15|TXT|CPWIN";
    // Entry 6 and any number outside 1-5 get this command.
    default: return "*19|TXT|CPWIN";
    }
}

std::string crz_range_command(int first, int last, char kind) {
    // %.4d pads to at least four digits: first 12, last 345 and kind 'C' give
    // "*17|0012|0345|C|TXT|CPWIN".
    return format_command("*17|%.4d|%.4d|%c|TXT|CPWIN", first, last, kind);
}

std::string fiscal_memory_dates_command(const std::string &first, const std::string &last, char kind,
                                        TodayFunction today) {
    return format_command("*18|%s|%s|%c|TXT|CPWIN", first.c_str(), date_or_today(last, today).c_str(), kind);
}

std::string coo_range_command(int first, int last, const std::string &cutoff, TodayFunction today) {
    return format_command("*44|%.6d|%.6d|%s|TXT|CPWIN", first, last, date_or_today(cutoff, today).c_str());
}

std::string detail_tape_dates_command(const std::string &first, const std::string &last, TodayFunction today) {
    return format_command("*45|%s|%s|TXT|CPWIN", first.c_str(), date_or_today(last, today).c_str());
}

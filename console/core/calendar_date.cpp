/*
 * Turns the operator's date texts into std::chrono calendar dates, and writes dates and local
 * times for the printer's commands, file names and the trail. Parsing splits the text by its shape
 * and converts each field with posix_io::parse_whole_number. year_month_day::ok() then rejects
 * impossible dates. Local dates and times are taken through local_time_at, one localtime_r call
 * per use.
 */
#include "core/calendar_date.h"

#include <cstdio>
#include <ctime>

#include "posix_io.h"

std::optional<std::chrono::year_month_day> parse_calendar_date(const std::string &text,
                                                                std::chrono::year_month_day today) {
    using namespace std::chrono;
    // "0" is matched before any splitting, so it never meets the eight-character rule below.
    if (text == "0") return today;
    std::string d, m, y;
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        const std::size_t second = text.find('/', slash + 1);
        // A single slash, as in "5/3", is refused.
        if (second == std::string::npos) return std::nullopt;
        d = text.substr(0, slash);
        m = text.substr(slash + 1, second - slash - 1);
        y = text.substr(second + 1);
        if (d.size() > 2 || m.size() > 2 || (y.size() != 2 && y.size() != 4)) return std::nullopt;
    } else {
        // Without slashes, only exactly eight characters pass: "05032021" splits as "05", "03",
        // "2021".
        if (text.size() != 8) return std::nullopt;
        d = text.substr(0, 2);
        m = text.substr(2, 2);
        y = text.substr(4);
    }
    // Each field is at most four characters long by now.
    const auto day_value = posix_io::parse_whole_number(d, 0u, 9999u);
    const auto month_value = posix_io::parse_whole_number(m, 0u, 9999u);
    const auto year_value = posix_io::parse_whole_number(y, 0u, 9999u);
    if (!day_value || !month_value || !year_value) return std::nullopt;
    // A two-digit year is read as 20yy: "21" becomes 2021. A four-digit year stays as written.
    const int full_year = static_cast<int>(*year_value) + (y.size() == 2 ? 2000 : 0);
    const year_month_day date{year{full_year}, month{*month_value}, day{*day_value}};
    // ok() rejects dates such as 31/04, or 29/02 in a non-leap year, as well as months above 12
    // and day zero.
    if (!date.ok()) return std::nullopt;
    return date;
}

std::string printer_date(std::chrono::year_month_day date) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u/%02u/%04d", static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
    return text;
}

std::string file_date(std::chrono::year_month_day date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::chrono::year_month_day local_today() {
    using namespace std::chrono;
    const std::tm local = local_time_at(std::time(nullptr));
    return year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                          day{static_cast<unsigned>(local.tm_mday)}};
}

void QV_Getdataatual(char *date) { format_date(local_time_at(std::time(nullptr)), date); }

std::tm local_time_at(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

std::string time_text(const std::tm &when, const char *format) {
    char text[64];
    // strftime returns 0 when the text and its terminator exceed 64 bytes; the empty string
    // reports that case.
    return std::strftime(text, sizeof text, format, &when) == 0 ? std::string() : std::string(text);
}

void format_date(const std::tm &local, char *date) {
    // At most 10 characters for any four-digit year; the field takes 15.
    char text[40];
    std::snprintf(text, sizeof text, "%d/%d/%d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    // Going through the larger buffer lets "%.15s" cut the text, so at most kDateField bytes reach
    // `date`, terminator included.
    std::snprintf(date, kDateField, "%.15s", text);
}

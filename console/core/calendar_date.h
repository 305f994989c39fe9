// calendar_date.h - dates as the operator types them and as the printer
// takes them, checked against the calendar (std::chrono).
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

// "dd/mm/aaaa", "dd/mm/aa" (20aa) or "ddmmaaaa"; one-digit days and months
// are taken too ("5/3/2021", as today's date is written). "0" is `today`.
// nullopt for anything that is not a real calendar date.
std::optional<std::chrono::year_month_day> parse_calendar_date(const std::string &text,
                                                                std::chrono::year_month_day today);
// "dd/mm/aaaa" with leading zeros, as the printer's commands carry dates.
std::string printer_date(std::chrono::year_month_day date);
// "aaaammdd", as file names carry dates (they sort in date order).
std::string file_date(std::chrono::year_month_day date);
// The local calendar date now.
std::chrono::year_month_day local_today();

// ---- Times as the files and the trail write them ----
// The local time at `when`.
std::tm local_time_at(std::time_t when);
// `when` as strftime's `format` writes it; "" when that takes over 63 bytes.
// The one formatter of times: file names, the trail, the messages.
std::string time_text(const std::tm &when, const char *format);
// In names of files: they sort in time order ("20261213-111924").
inline constexpr char kFileTimeFormat[] = "%Y%m%d-%H%M%S";

// Date texts live in fields of this size; an answer holds at most 10 characters.
inline constexpr int kDateField = 16;
inline constexpr int kMaxDateText = 10;

// Today's local date as d/m/yyyy, without leading zeros.
void QV_Getdataatual(char *date);
// A date as QV_Getdataatual writes it (5/3/2006).
void format_date(const std::tm &local, char *date);


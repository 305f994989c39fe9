// calendar_date.h - dates as the operator types them and as the printer
// takes them, checked against the calendar (std::chrono).
#pragma once

#include <chrono>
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

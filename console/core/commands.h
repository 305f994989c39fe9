// commands.h - the printer command of each reading.
//
// The command texts are built in one place, by the functions below: the
// menu's dialogues, the command line and the parts plans all end here, so a
// reading asked for any way reaches the printer byte for byte the same.
#pragma once

#include <string>

// Writes today's date into a date field; QV_Getdataatual in the program.
using TodayFunction = void (*)(char *date);

// The default request of entry 1-6: what 9999 at the first question gives
// (entries 5 and 6 have only the one command).
std::string default_command(int entry, TodayFunction today);
// Entry 1: CRZ values 0-9999, kind 'C' or 'S'.
std::string crz_range_command(int first, int last, char kind);
// Entry 2: dates as typed; a final date of exactly "0" is today.
std::string fiscal_memory_dates_command(const std::string &first, const std::string &last, char kind,
                                        TodayFunction today);
// Entry 3: COO values 0-999999; a cut-off date of exactly "0" is today.
std::string coo_range_command(int first, int last, const std::string &cutoff, TodayFunction today);
// Entry 4: dates as typed; a final date of exactly "0" is today.
std::string detail_tape_dates_command(const std::string &first, const std::string &last, TodayFunction today);

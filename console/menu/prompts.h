// prompts.h - the operator's question screens.
//
// Each prompt clears the screen, asks, discards typed-ahead input, reads the
// answer and asks again after an invalid one. They return only a valid
// answer, or nullopt when the input has ended (no answer can come).
#pragma once

#include <ctime>
#include <optional>

#include "core/calendar_date.h"
#include "menu/terminal.h"

// A number between lowest and highest (both accepted). Mode 0/1: CRZ, 2/3:
// COO; modes 0 and 2 show the 9999 hint.
std::optional<int> QV_Get(Console &con, const char *label, int lowest, int highest, int mode);

// The kind of reading: 'C' (complete) or 'S' (simplified); lower case accepted.
std::optional<char> QV_Gettipo(Console &con);

// A yes or no question: [S]im or [N]ao (lower case accepted), one letter
// and ENTER. True for yes.
std::optional<bool> ask_yes_no(Console &con, const char *question);

// A date as typed, at most 10 characters, into the caller's 16-byte field.
// Mode 1: initial date; 2: final date; 3: cut-off date. Returns its length.
std::optional<int> QV_Getdata(Console &con, char *date, int mode);

// Output format ("RTF"/"TXT") and code page ("CPWIN"/"CP860"); returns the
// code page choice, 0 or 1.
std::optional<int> QV_GetFormatSerial(Console &con, char *format, char *code_page);

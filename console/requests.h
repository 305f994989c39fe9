// requests.h - the dialogue of each reading and the printer command it builds.
#pragma once

#include <optional>
#include <string>

#include "console_io.h"

// Writes today's date into a date field; QV_Getdataatual in the program.
using TodayFunction = void (*)(char *date);

// Asks for the parameters of menu entry 1-6 and returns the command text for
// the printer, e.g. "*17|0005|0012|S|TXT|CPWIN". nullopt when the input ended
// during the dialogue.
std::optional<std::string> request_command(Console &con, int entry, TodayFunction today);

// requests.h - the menu's dialogue of each reading, ending in its printer command.
//
// The command itself is built by core/commands.h, as for the command line.
#pragma once

#include <optional>
#include <string>

#include "core/commands.h"
#include "menu/terminal.h"

// Asks for the parameters of menu entry 1-6 and returns the command text for
// the printer, e.g. "*17|0005|0012|S|TXT|CPWIN". nullopt when the input ended
// during the dialogue.
std::optional<std::string> request_command(Console &con, int entry, TodayFunction today);


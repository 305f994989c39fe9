// command_line.h - the program's arguments: which job to run, or what is
// wrong with them.
//
// Without arguments the program is the menu. With them it runs one reading
// and exits; the reading's command text comes from the same builders as the
// menu's dialogues (requests.h). Parsing sends nothing and touches no file, so
// a bad command line never reaches the printer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/parts_plan.h"
#include "core/printer_line.h"
#include "core/commands.h"

struct Job {
    enum class Kind { menu, reading, detect, help, version, usage_error };
    Kind kind = Kind::menu;
    // A reading: the menu entry it stands for (1-6, which chooses its file)
    // and the command text for the printer.
    int entry = 0;
    std::string command;
    // A reading in parts (--partes N): the plan; `command` is then empty.
    std::optional<PartsPlan> parts;
    // With the plan (--abandonar): the job's unfinished folder goes to
    // historico/ instead; nothing is sent.
    bool abandon = false;
    // A usage error: what is wrong, one sentence without the program's name.
    std::string error;
    // A reading or detectar: the port and speed given for this run only
    // (--porta, --velocidade); empty: the configuration files'.
    PortChoice choice;
    // A reading (--sem-espera): an earlier reading the port's note says is
    // still arriving is not waited for; the command goes out at once.
    bool no_wait = false;
};

// The arguments after the program's name.
Job parse_command_line(const std::vector<std::string> &arguments, TodayFunction today);

// The lines shown after a usage error (and at the top of the help).
std::string usage_text();
// --help: the jobs, their parameters, the files and the exit statuses.
std::string help_text();
// --version: "Tramelino " and the version, one line.
std::string version_text();

// Exit statuses of a job run from the command line; 128 + N after signal N.
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitNotCompleted = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoLink = 3;
inline constexpr int kExitFileError = 4;

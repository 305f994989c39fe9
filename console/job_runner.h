// job_runner.h - the command line's face of the console: one job, then exit.
//
// The reading runs through the same capture as the menu's; this face only
// shows it differently: the result alone on standard output, messages on
// standard error, a progress line only when standard error is a terminal,
// and an exit status that tells a script what happened (command_line.h).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"

struct JobStreams {
    FILE *out = stdout;
    FILE *err = stderr;
};

// Runs the job the arguments (after the program's name) ask for; returns
// the exit status.
int run_job(const std::vector<std::string> &arguments, const JobStreams &streams = {},
            const CaptureLimits &limits = {});

// cli.h - the command line's face of the console: one job, then exit.
//
// What this folder holds: the arguments (command_line), the dispatch
// (run_job), and one file per kind of job, as a command of its own: a
// reading (reading_job), a reading in parts (parts_job), the printer search
// (detect_job), a printer's archive (archive_job) and its verification
// (verify_job); what the jobs share (their lines on standard error, exit
// status, line and printer) in job_face.
// Every reading runs through the core's capture, as the menu's do; this
// face only shows it differently: the result alone on standard output,
// messages on standard error, a progress line only when standard error is a
// terminal, and an exit status that tells a script what happened
// (command_line.h).
//
// What it may include: core/ and the serial library; never menu/.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/link_calls.h"

struct JobStreams {
    FILE *out = stdout;
    FILE *err = stderr;
};

// Runs the job the arguments (after the program's name) ask for; returns
// the exit status.
int run_job(const std::vector<std::string> &arguments, const JobStreams &streams = {},
            const CaptureLimits &limits = {});

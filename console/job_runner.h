// job_runner.h - the command line's face of the console: one job, then exit.
//
// The reading runs through the same capture as the menu's; this face only
// shows it differently: the result alone on standard output, messages on
// standard error, a progress line only when standard error is a terminal,
// and an exit status that tells a script what happened (command_line.h).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "command_line.h"
#include "parts_folder.h"

struct JobStreams {
    FILE *out = stdout;
    FILE *err = stderr;
};

// Runs the job the arguments (after the program's name) ask for; returns
// the exit status.
int run_job(const std::vector<std::string> &arguments, const JobStreams &streams = {},
            const CaptureLimits &limits = {});

// A reading or a parts job run as a step of a larger job (the archive):
// the printer its readings must come from, learned when not known yet (a
// reading from another printer is kept aside, never committed); the line
// to use, left open after a completed step (none: the job opens its own
// from its --porta and --velocidade, and closes it); the words after its
// progress line (the larger job's time left); and, instead of the result
// on standard output, calls for each committed part and for the committed
// reading.
struct JobContext {
    JobPrinter *printer = nullptr;
    PrinterLine *line = nullptr;
    std::function<std::string(const CaptureStatus &)> note;
    std::function<void(std::chrono::steady_clock::duration)> part_committed;
    std::function<void(const std::string &file, std::size_t bytes)> reading_committed;
};
// The job (a reading, with or without --partes) in the working directory;
// `arguments` are its words as typed. Returns the exit status.
int run_reading_job(const Job &job, const std::vector<std::string> &arguments, const JobStreams &streams,
                    const CaptureLimits &limits, JobContext &context);

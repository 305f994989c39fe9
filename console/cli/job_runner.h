// job_runner.h - a reading job and a parts job of the command line, for the
// jobs built of them (the archive).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/command_line.h"
#include "core/capture.h"
#include "core/parts_folder.h"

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

// reading_job.h - a reading job of the command line, with or without
// --partes, alone or as a step of a larger job (the archive).
#pragma once

#include <string>
#include <vector>

#include "cli/job_face.h"

// The job (a reading, with or without --partes) in the working directory;
// `arguments` are its words as typed. Returns the exit status.
int run_reading_job(const Job &job, const std::vector<std::string> &arguments, const JobStreams &streams,
                    const CaptureLimits &limits, JobContext &context);

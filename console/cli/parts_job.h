// parts_job.h - a long reading in parts (--partes): each part an ordinary
// capture into the job's folder, the reading their concatenation.
#pragma once

#include <string>
#include <vector>

#include "cli/job_face.h"

// The job in the working directory; `arguments` are its words as typed
// (the folder's TRABALHO keeps them). Returns the exit status.
int run_parts(const Job &job, const std::vector<std::string> &arguments, const JobStreams &streams,
              const CaptureLimits &limits, JobContext &context);

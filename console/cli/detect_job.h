// detect_job.h - the command line's "detectar" job.
#pragma once

#include <cstdio>

#include "core/search.h"

// The command line's job: the search, with one line on `progress` for each
// device and speed as it starts when `show_progress`; on `result` the port
// name, device and speed found ("COMX /dev/ttyUSB0 9600"), or on `progress`
// why nothing was found. With a port or speed chosen for this run, only
// those are probed and no file is written; a device path given stands in
// for the port name. Returns the exit status: 0 found, 1 not found, 128 +
// the signal that stopped it.
int run_detect_command(FILE *result, FILE *progress, bool show_progress, const PortChoice &choice = {});

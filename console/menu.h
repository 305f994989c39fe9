// menu.h - the program: start-up, main menu, detection, closing, exit.
#pragma once

#include <atomic>

#include "capture.h"
#include "console_io.h"

// Runs the console until the operator leaves, the input ends or a stop is
// requested; returns the exit status: 0, or 128 + the signal that asked the
// program to stop.
int run_console(Console &con, const CaptureLimits &limits = {});

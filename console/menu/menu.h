// menu.h - the operator's face of the console: start-up, main menu,
// detection, closing, exit.
//
// What this folder holds: the menu and its question screens (prompts, the
// dialogue of each reading in requests), the capture's and the search's
// screens, and the terminal's input and output (terminal). Every reading
// runs through the core's capture, as the command line's do.
//
// What it may include: core/ and the serial library; never cli/.
#pragma once

#include <atomic>

#include "menu/capture_screens.h"
#include "menu/terminal.h"

// Runs the console until the operator leaves, the input ends or a stop is
// requested; returns the exit status: 0, or 128 + the signal that asked the
// program to stop.
int run_console(Console &con, const CaptureLimits &limits = {});

// menu.h - the program: start-up, main menu, detection, closing, exit.
#pragma once

#include <atomic>

#include "capture.h"
#include "console_io.h"

// Set by `callback` on the library's manager thread with the byte count of
// each message it delivered, before it signals delivery_wakeup(); the
// capture takes it with an exchange to 0.
extern std::atomic<int> flag;
void callback(int bytes);

// Runs the console until the operator leaves, the input ends or a stop is
// requested; returns the exit status: 0, or 128 + the signal that asked the
// program to stop.
int run_console(Console &con, const CaptureLimits &limits = {});

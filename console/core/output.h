// output.h - what the program writes to its standard streams.
//
// Principles of operation: a terminal or a pipe can stop taking output
// (Ctrl-S, a stalled remote session, a reader that went away) and a SIGIO
// of the serial library can interrupt any write. Every write of text to the
// operator, a script or a log goes through write_output(), which neither
// loses text to EINTR nor holds the program for good; messages go through
// write_messages(), which gives each line its form for a terminal or a log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Output never holds the program for good: a terminal that takes no output
// (Ctrl-S, a stalled remote session) is written through a non-blocking
// descriptor of its own (the shell's stays as it was), so that
//  - a redraw (a screen shown again and again while work goes on) is
//    written as far as the terminal takes it at once and the rest dropped:
//    the next redraw is whole and the work never waits for the screen;
//  - any other text waits for room, doing the waiting work meanwhile (see
//    set_waiting_work), and is dropped once stop is requested, so a stop
//    signal ends the program even then.
enum class OutputMode { wait, redraw };
// Writes text to the stream as the mode says; false when not all of it was
// written (an error, errno says which; or dropped).
bool write_output(FILE *stream, std::string_view text, OutputMode mode = OutputMode::wait);

// Messages (standard error): each line of `text` is one message, never
// broken in the middle of a sentence by the program. On a terminal a line
// wider than the terminal is broken at spaces to its width (the rest
// indented by two spaces); anywhere else (a log, a pipe, a cron mail) lines
// are left whole and each starts with the local date and time, ISO 8601
// ("2026-12-13T15:04:05-03:00 "), so a log tells one night from the next.
// Written as write_output() does; false when not all of it was written.
bool write_messages(FILE *stream, std::string_view text);
// What write_messages() writes, for a terminal `columns` wide or not, at `when`.
std::string message_lines(std::string_view text, bool terminal, std::size_t columns,
                          std::chrono::system_clock::time_point when);
// "2026-12-13T15:04:05-03:00": `when` in the local time zone.
std::string local_time_stamp(std::chrono::system_clock::time_point when);

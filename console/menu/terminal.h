// terminal.h - the operator's terminal as the menu's screens use it.
//
// Principles of operation: every screen writes through put()/print() and
// reads through the functions below, never through stdio directly, because
// the serial library installs a SIGIO handler without SA_RESTART: any read,
// write, poll or sleep of this thread can end with EINTR. Each such call is
// retried here, in one place. End of input is reported to the caller, which
// leaves the program; an interrupted read is never taken for it, unless a
// stop was requested (an interrupt or termination signal): then every read
// reports end of input and every wait ends, so the program leaves cleanly.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/output.h"
#include "core/waits.h"
#include "posix_io.h"

// The streams the console talks through: stdin/stdout for the program,
// scripted streams for the tests.
struct Console {
    FILE *in = stdin;
    FILE *out = stdout;
    // Pause after an invalid answer, before the question is asked again.
    std::chrono::milliseconds invalid_answer_pause{1500};
    // While a Redraw is under way, what put() writes is gathered here.
    std::string *redraw = nullptr;
};

// Cursor home and erase display: every screen starts with it.
inline constexpr std::string_view kClearScreen = "\033[H\033[2J";
inline constexpr std::string_view kPressEnter = "\n\n\n\nPressione <ENTER> para continuar...";


// Writes all of text to the console's output at once (or into the redraw
// under way).
void put(Console &con, std::string_view text);
// printf-style put.
void print(Console &con, const char *format, ...) __attribute__((format(printf, 2, 3)));
void clear_screen(Console &con);

// For its scope, what put() and print() write to the console is one redraw,
// written when the scope ends (OutputMode::redraw).
class Redraw {
public:
    explicit Redraw(Console &con) : con_(con) { con_.redraw = &frame_; }
    ~Redraw();
    Redraw(const Redraw &) = delete;
    Redraw &operator=(const Redraw &) = delete;

private:
    Console &con_;
    std::string frame_;
};


// One character of input; EOF only at end of input (or when the terminal is
// gone) or once stop is requested. A signal that interrupts the read is not
// end of input.
int read_char(Console &con);
// Gives back the character that ended a number, as scanf does.
void unread_char(Console &con, int c);
// One line without its line end; nullopt at end of input before any
// character of the line. At most `keep` characters are stored; `length` gets
// the full length of the line.
std::optional<std::string> read_line(Console &con, std::size_t keep, std::size_t *length = nullptr);

// Drops what the operator typed ahead: on a terminal the line discipline's
// queue and the stream's buffer; on any other stream only the stream's buffer.
// Questions drop it before they show their last text, so that whatever is
// typed once the question is on the screen counts as its answer.
void discard_pending_input(Console &con);

// The ENTER wait: discards pending input, shows the prompt, reads one
// character. False at end of input.
bool wait_enter(Console &con, std::string_view prompt);

// Waits until a line of input can be read, the descriptor `wakeup` becomes
// readable (none when -1), the deadline passes or stop is requested (which
// goes first); input before the wake-up when both are there. Input is not
// watched when `watch_input` is false (it has ended) or the stream has no
// descriptor (a memory stream holds answers for later questions, nothing
// typed now).
InputWait wait_for_input(Console &con, std::chrono::steady_clock::time_point deadline, int wakeup = -1,
                         bool watch_input = true);
// Whether the console's input stream holds bytes already read from its
// descriptor (which poll() then does not announce).
bool input_buffered(const Console &con);

bool output_is_terminal(const Console &con);

// Whether a line the operator typed asks to cancel: its first character
// that is not blank is C or c.
bool is_cancel(std::string_view line);

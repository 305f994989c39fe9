// console_io.h - the operator's terminal as the console's screens use it.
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

// Repeats a system call while it fails with EINTR (the project's one loop).
using posix_io::retry_on_eintr;

// The stop request: set by the handler of SIGINT, SIGTERM and SIGHUP (or by
// a test), never cleared by the program. Besides the flag, a wake-up
// descriptor that stays readable once stop is requested is watched by every
// blocking wait below, so a signal that lands just before a wait blocks, or
// on another thread, is not missed. Async-signal-safe.
void request_stop(int signal_number = 0);
bool stop_requested();
// The signal that requested the stop; 0 when none did.
int stop_signal();
// Forgets a stop request: for tests.
void clear_stop_request();

// Cursor home and erase display: every screen starts with it.
inline constexpr std::string_view kClearScreen = "\033[H\033[2J";
inline constexpr std::string_view kPressEnter = "\n\n\n\nPressione <ENTER> para continuar...";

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

// Work for the console's thread while it waits for the operator in
// read_char() (the menu, the prompts, the ENTER waits) or sleeps in
// sleep_for()/sleep_until() (the pauses of the screens): whenever `fd`
// becomes readable, `work` runs; it returns true when it left some undone,
// and then runs again as soon as the operator is not typing. Taking the
// printer's bytes there keeps the library's pipes from filling while nobody
// captures. One at a time; WaitingWork installs it for a scope.
void set_waiting_work(int fd, std::function<bool()> work);
void clear_waiting_work();

class WaitingWork {
public:
    WaitingWork(int fd, std::function<bool()> work) { set_waiting_work(fd, std::move(work)); }
    ~WaitingWork() { clear_waiting_work(); }
    WaitingWork(const WaitingWork &) = delete;
    WaitingWork &operator=(const WaitingWork &) = delete;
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

// Sleeps for the whole duration, resuming after signals and doing the
// waiting work meanwhile; ends early once stop is requested.
void sleep_for(std::chrono::steady_clock::duration duration);
void sleep_until(std::chrono::steady_clock::time_point deadline);

enum class InputWait { ready, woken, timeout, stopped };
// Waits until a line of input can be read, the descriptor `wakeup` becomes
// readable (none when -1), the deadline passes or stop is requested (which
// goes first); input before the wake-up when both are there. Input is not
// watched when `watch_input` is false (it has ended) or the stream has no
// descriptor (a memory stream holds answers for later questions, nothing
// typed now).
InputWait wait_for_input(Console &con, std::chrono::steady_clock::time_point deadline, int wakeup = -1,
                         bool watch_input = true);
// The same on bare descriptors (-1: not watched); `input` ready means
// readable, at its end or broken. A deadline already passed still looks
// once, without waiting.
InputWait wait_for_descriptors(int input, int wakeup, std::chrono::steady_clock::time_point deadline);
// Whether the console's input stream holds bytes already read from its
// descriptor (which poll() then does not announce).
bool input_buffered(const Console &con);

bool output_is_terminal(const Console &con);

// Whether a line the operator typed asks to cancel: its first character
// that is not blank is C or c.
bool is_cancel(std::string_view line);

// Readable once stop is requested (and for as long as the program lives):
// for waits that cannot watch the request otherwise.
int stop_wakeup_descriptor();

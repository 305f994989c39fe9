// waits.h - the stop request, and every wait of the console's thread.
//
// Principles of operation: the serial library installs a SIGIO handler
// without SA_RESTART, so any poll or sleep of this thread can end with
// EINTR; each wait here is the serial library's one wait against a deadline
// (posix_io::poll_until), which recomputes what is left of it and goes on.
// SIGINT, SIGTERM and SIGHUP request a stop: the flag is set and a wake-up
// descriptor becomes readable for good, and every wait watches it first, so
// a signal that lands just before a wait blocks, or on another thread, is
// not missed. While the thread waits, the waiting work (the printer's bytes
// taken while nobody captures) runs whenever its descriptor is readable.
// All of it is one loop, wait_for(); the rest are its uses.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

// The stop request: set by the handler of SIGINT, SIGTERM and SIGHUP (or by
// a test), never cleared by the program. Async-signal-safe.
void request_stop(int signal_number = 0);
bool stop_requested();
// The signal that requested the stop; 0 when none did.
int stop_signal();
// Forgets a stop request: for tests.
void clear_stop_request();
// Readable once stop is requested (and for as long as the program lives):
// for waits that cannot watch the request otherwise.
int stop_wakeup_descriptor();

// Work for the console's thread while it waits for the operator (the menu,
// the prompts, the ENTER waits), for room on a stalled terminal, or sleeps
// in sleep_for()/sleep_until() (the pauses of the screens): whenever `fd`
// becomes readable, `work` runs; it returns true when it left some undone,
// and then runs again as soon as nothing else is ready. Taking the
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

enum class InputWait { ready, woken, timeout, stopped };

// The one wait: until `fd` (-1: not watched) is ready for `events`, the
// descriptor `wakeup` (-1: none) becomes readable, the deadline (none:
// never) passes or stop is requested; in that order of precedence when
// several hold at once. `fd` counts as ready also at its end, hung up or
// broken: the read or write that follows tells which. With `work`, the
// waiting work runs meanwhile. A deadline already passed still looks once,
// without waiting.
InputWait wait_for(int fd, short events, int wakeup,
                   std::optional<std::chrono::steady_clock::time_point> deadline, bool work);

// Readable input, a wake-up, the deadline or the stop, without the waiting
// work (the caller may be taking the printer's bytes itself).
InputWait wait_for_descriptors(int input, int wakeup, std::chrono::steady_clock::time_point deadline);

// Sleeps for the whole duration, resuming after signals and doing the
// waiting work meanwhile; ends early once stop is requested.
void sleep_for(std::chrono::steady_clock::duration duration);
void sleep_until(std::chrono::steady_clock::time_point deadline);

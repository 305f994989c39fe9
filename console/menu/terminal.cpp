/*
 * Implements the console's terminal layer on stdio streams: output goes through write_output or
 * into a pending Redraw, and input goes through getc only after a wait that gives way to a stop
 * request. Bytes already in the FILE buffer are counted from glibc's FILE fields, because poll()
 * on the descriptor cannot see them, and both input waits check them first. Interrupted reads are
 * retried, so callers get EOF only at a real end of input, an error other than EINTR, or a stop.
 */
#include "menu/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <ctime>
#include <vector>

#include "core/waits.h"

namespace {

bool is_terminal(FILE *stream) {
    int fd = fileno(stream);
    return fd >= 0 && isatty(fd);
}

// Bytes already read from the descriptor into the stream's buffer. glibc
// offers no accessor for this, only the public fields of its FILE.
std::size_t buffered_input(FILE *stream) {
    return static_cast<std::size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
}

// Waits until the stream has a character to give, doing the waiting work
// meanwhile; false once stop is requested. A stream without a descriptor (a
// memory stream) is read at once.
bool input_before_stop(FILE *stream) {
    const int input = fileno(stream);
    // A memory stream, or a buffer that already holds bytes, is read without waiting, but a stop
    // still ends reading.
    if (input < 0 || buffered_input(stream) > 0) return !stop_requested();
    return wait_for(input, POLLIN, -1, std::nullopt, true) != InputWait::stopped;
}

}  // namespace

void put(Console &con, std::string_view text) {
    // During a Redraw nothing is written yet; the text is collected and written by its destructor.
    if (con.redraw) {
        con.redraw->append(text);
        return;
    }
    write_output(con.out, text);
}

Redraw::~Redraw() {
    // Detaching first makes later put() calls write directly again.
    con_.redraw = nullptr;
    write_output(con_.out, frame_, OutputMode::redraw);
}

void print(Console &con, const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // vsnprintf consumes a va_list, so a copy is kept for the formatting pass while the first pass
    // only measures; an empty or failed (negative) result writes nothing.
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        std::vector<char> text(static_cast<std::size_t>(length) + 1);
        vsnprintf(text.data(), text.size(), format, again);
        put(con, std::string_view(text.data(), static_cast<std::size_t>(length)));
    }
    va_end(again);
}

void clear_screen(Console &con) { put(con, kClearScreen); }


int read_char(Console &con) {
    for (;;) {
        if (!input_before_stop(con.in)) return EOF;
        // errno is cleared so that an EINTR left by an earlier call is not taken for this read's.
        errno = 0;
        int c = getc(con.in);
        if (c != EOF) return c;
        // A signal interrupted the read: the error flag is cleared and the read retried instead of
        // reporting EOF.
        if (ferror(con.in) && errno == EINTR) {
            clearerr(con.in);
            continue;
        }
        return EOF;
    }
}

void unread_char(Console &con, int c) {
    if (c != EOF) ungetc(c, con.in);
}

std::optional<std::string> read_line(Console &con, std::size_t keep, std::size_t *length) {
    std::string line;
    std::size_t count = 0;
    int c = read_char(con);
    // EOF before any character means end of input; EOF later ends the line as a line end would.
    if (c == EOF) return std::nullopt;
    for (; c != EOF && c != '\n'; c = read_char(con)) {
        // Characters past keep are still consumed and counted, so the whole line leaves the
        // stream; e.g. keep 1 with "sim" stores "s" and length 3.
        if (line.size() < keep) line.push_back(static_cast<char>(c));
        ++count;
    }
    if (length) *length = count;
    return line;
}

void discard_pending_input(Console &con) {
    // tcflush drops what the terminal driver holds and __fpurge what stdio has buffered;
    // typed-ahead keys can sit in either.
    if (is_terminal(con.in)) tcflush(fileno(con.in), TCIFLUSH);
    __fpurge(con.in);
}

bool wait_enter(Console &con, std::string_view prompt) {
    discard_pending_input(con);
    put(con, prompt);
    return read_char(con) != EOF;
}

InputWait wait_for_input(Console &con, std::chrono::steady_clock::time_point deadline, int wakeup,
                         bool watch_input) {
    const int input = watch_input ? fileno(con.in) : -1;
    if (stop_requested()) return InputWait::stopped;
    // Buffered bytes count as ready without polling.
    if (input >= 0 && buffered_input(con.in) > 0) return InputWait::ready;
    return wait_for_descriptors(input, wakeup, deadline);
}

bool input_buffered(const Console &con) { return fileno(con.in) >= 0 && buffered_input(con.in) > 0; }

bool output_is_terminal(const Console &con) { return is_terminal(con.out); }

bool is_cancel(std::string_view line) {
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // Only the first non-blank character decides; a blank or empty line is not a cancel.
        return c == 'C' || c == 'c';
    }
    return false;
}


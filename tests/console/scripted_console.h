// A line-mode terminal played from a script, for driving the console's
// screens in-process. Each read hands over at most one line, as the
// terminal's line discipline does, so "discard pending input" drops the rest
// of the current line and nothing of the lines still to be typed. With
// `interrupted`, every other read fails with EINTR, as when the port's SIGIO
// lands on a blocked read.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/capture.h"
#include "menu/terminal.h"

class ScriptedConsole {
public:
    explicit ScriptedConsole(std::string script, bool interrupted = false)
        : script_(std::move(script)), interrupted_(interrupted) {
        cookie_io_functions_t io{};
        io.read = &ScriptedConsole::read_line;
        in_ = fopencookie(this, "r", io);
        out_ = open_memstream(&out_buffer_, &out_size_);
        con_.in = in_;
        con_.out = out_;
        con_.invalid_answer_pause = std::chrono::milliseconds(0);
    }
    ~ScriptedConsole() {
        fclose(in_);
        fclose(out_);
        free(out_buffer_);
    }
    ScriptedConsole(const ScriptedConsole &) = delete;
    ScriptedConsole &operator=(const ScriptedConsole &) = delete;

    Console &console() { return con_; }
    // Everything written to the screen so far.
    std::string output() {
        fflush(out_);
        return std::string(out_buffer_, out_size_);
    }
    // Script not yet read by the console.
    std::string unread() const { return script_.substr(position_); }

private:
    static ssize_t read_line(void *cookie, char *buffer, size_t size) {
        auto *self = static_cast<ScriptedConsole *>(cookie);
        if (self->interrupted_ && (self->reads_++ % 2 == 0)) {
            errno = EINTR;
            return -1;
        }
        std::size_t end = self->script_.find('\n', self->position_);
        end = (end == std::string::npos) ? self->script_.size() : end + 1;
        std::size_t n = std::min(size, end - self->position_);
        std::memcpy(buffer, self->script_.data() + self->position_, n);
        self->position_ += n;
        return static_cast<ssize_t>(n);
    }

    std::string script_;
    std::size_t position_ = 0;
    bool interrupted_;
    unsigned reads_ = 0;
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
    char *out_buffer_ = nullptr;
    std::size_t out_size_ = 0;
    Console con_;
};

// Occurrences of a text in another.
inline int count_of(const std::string &haystack, const std::string &needle) {
    int count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}

// Limits for captures against a scripted printer: short cycles, no pause
// before the completion screen, 2 s of silence after an acknowledgement.
inline CaptureLimits fast_limits() {
    using namespace std::chrono_literals;
    CaptureLimits limits;
    limits.cycle = 5ms;
    limits.silence_after_ack = 2s;
    limits.silence_unacknowledged = 50ms;
    limits.before_report = 0ms;
    return limits;
}

// trace.h - the line trace for support: with QVCOM_RASTRO naming a file,
// every frame and lone byte that crosses the line is appended to it, one
// line each, in hex, stamped with the milliseconds since the trace began
// (the link's opening, or the start of a detection).
//
// Principles of operation
// - A Trace owns one descriptor, opened for appending; every line goes out in
//   one write(), so lines of the link's threads and of other processes
//   tracing to the same file never interleave. Nothing is shared but the
//   descriptor: any thread may write through a const Trace.
// - Tracing is a side show: a file that cannot be opened means no trace, a
//   write that fails is dropped, and no failure reaches the link.
// - Lines are formatted after the printer has its answer, never before.
// Not installed; the link core and detection use it.
#pragma once

#include "frame_cutter.h"
#include "posix_io.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace line_trace {

using Bytes = std::span<const unsigned char>;
using Clock = std::chrono::steady_clock;

// The environment variable that names the trace file.
inline constexpr const char *kVariable = "QVCOM_RASTRO";

class Trace {
public:
    // The trace named by QVCOM_RASTRO, its first line saying what is traced
    // (e.g. "ligacao aberta: COM1 /dev/ttyS0 9600 bit/s"). Null when the
    // variable is unset or empty, or when the file cannot be opened safely:
    // never through a symbolic link, only a regular file with one name,
    // created with mode 0600 when missing.
    static std::unique_ptr<Trace> from_environment(const std::string &what);

    // The same for a path already chosen.
    static std::unique_ptr<Trace> open(const char *path, const std::string &what);

    // `where`, when given, names the device (detection probes several at
    // once): the line carries it in brackets after the direction.

    // A frame the library wrote: send `send` of at most `sends`.
    void frame_sent(Bytes frame, int send, int sends, std::string_view where = {}) const;
    // A printer's frame (as it stood on the line, received at `arrived`) and
    // the ACK or NAK the library wrote for it.
    void frame_answered(Bytes frame, Clock::time_point arrived, unsigned char answer) const;
    // A printer's frame that got no answer, and why (the printer sends it
    // again).
    void frame_unanswered(Bytes frame, Clock::time_point arrived, std::string_view why) const;
    // A lone ACK or NAK from the printer.
    void lone_byte_received(unsigned char byte, std::string_view where = {}) const;
    // Bytes received between frames that are neither STX, ACK nor NAK.
    void noise(Bytes bytes) const;
    // A partial frame thrown away, with the byte that broke it off.
    void dropped(Bytes partial, unsigned char breaker) const;
    // Bytes read as they came, outside the frame rules (the detection's reads).
    void bytes_received(Bytes bytes, std::string_view where = {}) const;
    // A line of its own for what the bytes do not show (no answer, line down).
    void note(std::string_view text, std::string_view where = {}) const;

    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

private:
    Trace(posix_io::UniqueFd fd, Clock::time_point origin, std::uint64_t size_limit)
        : fd_(std::move(fd)), origin_(origin), size_limit_(size_limit) {}
    class Line;
    void emit(Line &line) const;

    posix_io::UniqueFd fd_;
    Clock::time_point origin_;
    // The process's file size limit at the opening (RLIMIT_FSIZE), or the
    // largest value when there is none: a write past it would raise SIGXFSZ,
    // whose default action ends the program, so such a line is dropped.
    std::uint64_t size_limit_;
};

// The receive thread's view: feeds each received byte's event and gathers
// runs of line noise into one line each. Owned by the receive thread.
class ReceiveTrace {
public:
    explicit ReceiveTrace(const Trace *trace) : trace_(trace) {}
    // `was_between`: the cutter was between frames before this byte.
    void byte(unsigned char byte, FrameCutter::Event event, bool was_between, const FrameCutter &cutter);
    // End of one read: a pending run of noise goes out.
    void flush();

private:
    const Trace *trace_;
    unsigned char noise_[256];
    std::size_t noise_count_ = 0;
};

}  // namespace line_trace

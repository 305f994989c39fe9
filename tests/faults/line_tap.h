// line_tap.h - a wire tap between the emulated printer and the link.
//
// Principles of operation: the tap opens the printer's pseudo-terminal like a
// host would and offers a second pseudo-terminal whose slave the link opens.
// One thread relays bytes both ways (blocking in poll() on both masters and
// an eventfd) and, on the way, cuts the printer's frames out of the stream
// exactly as a host must, notes how each was answered, what was dropped and
// how the bytes were timed. The relay changes nothing; it lets the fault tests
// judge every answer of the link against an independent check of the frame.
// When the printer hangs up, the tap hangs up on the link too.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace faults {

// One frame from the printer as the host had to cut it, and the host's answer.
struct TappedFrame {
    std::vector<std::uint8_t> bytes;  // STX through checksum
    std::uint8_t answer = 0;          // ACK, NAK, or 0 when none came
    std::chrono::microseconds answer_time{0};  // from the checksum byte to the answer
    // Printer bytes that came after this frame and before its answer. A printer
    // waits for the answer to each frame, so these mean the frame was not the
    // one it was waiting on (line noise that formed a frame, or a frame cut
    // short by a damaged byte). Copies covered by the answer do not count.
    std::size_t printer_bytes_before_answer = 0;
    // A copy the printer sent before it had the host's answer to the frame
    // before it (a resend), which that one answer covers: the host owes it
    // no answer and delivers nothing of it. The tap applies the line's rule
    // itself: the frame began before the answer passed, and the answer was
    // a NAK, or an ACK to the same bytes or the frame fails the check.
    bool covered = false;
};

struct TapRecord {
    std::vector<TappedFrame> frames;   // in the order they completed
    std::size_t dropped_by_control = 0;  // broken off by a raw ACK/NAK inside
    std::size_t dropped_oversize = 0;    // outgrew the 1200-byte frame
    std::size_t lone_acks = 0;           // printer -> host, between frames
    std::size_t lone_naks = 0;
    std::size_t noise_bytes = 0;         // printer -> host, between frames, no STX/ACK/NAK
    std::size_t slow_bytes = 0;          // frame bytes that came 80 ms or more after the one before
    std::chrono::milliseconds longest_quiet{0};  // between two printer bytes
    std::size_t stray_answers = 0;       // host answers with no frame waiting for one
    std::size_t covered_after_ack = 0;   // copies covered by an ACK ...
    std::size_t covered_after_nak = 0;   // ... and by a NAK
    bool printer_hung_up = false;
};

class LineTap {
public:
    // Opens the printer's side at the printer's speed. Throws std::system_error.
    LineTap(const std::string &printer_path, speed_t speed);
    ~LineTap();  // stops and joins the relay
    LineTap(const LineTap &) = delete;
    LineTap &operator=(const LineTap &) = delete;

    // The path the link opens (a ports.ini line).
    const std::string &host_path() const;

    // Waits until every frame the host has been given has its answer (or the
    // line is gone). False at the timeout.
    bool wait_answered(std::chrono::milliseconds timeout) const;

    TapRecord record() const;

    // Called on the relay thread with each printer frame's index once it is
    // complete, before its last bytes are passed on to the host.
    void set_frame_listener(std::function<void(std::size_t index)> listener);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace faults

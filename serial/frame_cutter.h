// frame_cutter.h - cuts the printer's frames out of the received byte stream.
//
// A pure state machine: no I/O, no threads, no clock. The link's receive
// thread feeds it every byte read from the port; the tests and the fuzz
// targets feed it byte streams of their own.
#pragma once

#include "ostrine.h"

#include <array>
#include <span>

class FrameCutter {
public:
    enum class Event {
        none,     // byte taken, nothing to report
        ack,      // a lone ACK between frames
        nak,      // a lone NAK between frames
        frame,    // a frame is complete, STX through checksum: see frame()
        dropped,  // a partial frame was thrown away (ACK/NAK inside it, or too long)
    };

    Event feed(unsigned char byte);

    // The frame just completed; valid from a feed() that returned
    // Event::frame until the next feed(). Never longer than kFrameCapacity.
    // After Event::dropped: the part that was thrown away, without the byte
    // that broke it off.
    std::span<const unsigned char> frame() const { return {buffer_.data(), count_}; }

    // No frame begun: the next byte is an answer, an STX or line noise.
    bool between_frames() const { return state_ == State::idle; }

private:
    enum class State { idle, in_frame, checksum_due };

    State state_ = State::idle;
    std::array<unsigned char, kFrameCapacity> buffer_{};
    std::size_t count_ = 0;
};

#include "frame_cutter.h"

#include "frame_codes.h"

FrameCutter::Event FrameCutter::feed(unsigned char byte) {
    switch (state_) {
        case State::idle:
            if (byte == frame_codes::kAck) return Event::ack;
            if (byte == frame_codes::kNak) return Event::nak;
            if (byte == frame_codes::kStx) {
                buffer_[0] = byte;
                count_ = 1;
                state_ = State::in_frame;
            }
            // Anything else between frames is line noise.
            return Event::none;

        case State::in_frame:
            // ACK and NAK are always escaped inside a body: seen raw, they
            // mean the frame was broken off. An STX does not restart the
            // frame: the printer sends it unescaped as a message byte.
            if (byte == frame_codes::kAck || byte == frame_codes::kNak) {
                state_ = State::idle;
                return Event::dropped;
            }
            // The ETX and the checksum must still fit behind this byte;
            // otherwise the frame can never be held whole: drop it and wait
            // for the next STX.
            if (count_ + 2 > buffer_.size()) {
                state_ = State::idle;
                return Event::dropped;
            }
            buffer_[count_++] = byte;
            if (byte == frame_codes::kEtx) state_ = State::checksum_due;
            return Event::none;

        case State::checksum_due:
            buffer_[count_++] = byte;
            state_ = State::idle;
            return Event::frame;
    }
    return Event::none;
}

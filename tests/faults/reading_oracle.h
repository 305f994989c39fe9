// reading_oracle.h - what a capture should have stored, worked out from the
// wire, independently of the code under test.
//
// The tap tells which frames the link accepted. Their messages, in order, are
// the bytes the link delivered; the reading text is what the printer's record
// format leaves of them. A frame whose one-byte sum came out right although
// the line damaged it cannot be told from a good one at this layer: the judge
// finds such frames by comparing with what the printer meant to send, so a
// test can say exactly when its byte-for-byte invariant does not apply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "line_tap.h"

namespace faults {

// The reading text in a stream of record bytes: "!" skips a 12-byte header
// (15 when bytes 2-4 after it are "217"), ">" a 2-byte one, "+" ends the
// reading, anything else is text. Works on the whole stream at once.
std::string reference_text(std::span<const std::uint8_t> stream);

struct Judgement {
    std::vector<std::uint8_t> delivered;  // messages of the accepted frames, in order
    // Frames the link answered against the check (each described).
    std::vector<std::string> wrong_answers;
    std::size_t unanswered = 0;
    std::size_t damaged_accepted = 0;  // accepted, valid sum, not what the printer sent
    std::size_t duplicated = 0;        // a message the printer had already had accepted
    std::size_t skipped = 0;           // a message of the printer went missing before this one
    // Frames answered after the printer had already gone on sending: noise
    // that formed a frame, or a frame a damaged byte cut short. Their answer
    // can reach the printer as the answer to another frame, and the line has
    // no sequence numbers: the printer may then fall out of step.
    std::size_t out_of_step = 0;
    std::chrono::microseconds slowest_answer{0};
    std::size_t acked = 0;
    std::size_t naked = 0;
};

// Judges every frame the tap saw against the check of the wire format and
// against `intended`, the records the printer meant to send.
Judgement judge(const TapRecord &tap, const std::vector<std::uint8_t> &intended);

}  // namespace faults

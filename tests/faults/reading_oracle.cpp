#include "reading_oracle.h"

#include <algorithm>
#include <cstdio>

#include "printer_emulator.h"
#include "record_text.h"

namespace faults {

std::string reference_text(std::span<const std::uint8_t> stream) { return record_text(stream); }

namespace {

std::string describe(std::size_t index, const TappedFrame &frame, bool should_ack) {
    std::string text = "frame #" + std::to_string(index) + " (" + std::to_string(frame.bytes.size()) +
                       " bytes) answered " + (frame.answer == emu::ACK ? "ACK" : "NAK") + ", the check says " +
                       (should_ack ? "ACK" : "NAK") + ":";
    for (std::size_t i = 0; i < frame.bytes.size() && i < 48; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", frame.bytes[i]);
        text += hex;
    }
    if (frame.bytes.size() > 48) text += " ...";
    return text;
}

bool stands_at(const std::vector<std::uint8_t> &intended, const std::vector<std::uint8_t> &message,
               std::size_t at) {
    return at <= intended.size() && message.size() <= intended.size() - at &&
           std::equal(message.begin(), message.end(), intended.begin() + static_cast<std::ptrdiff_t>(at));
}

// Where `message` next stands in `intended` from `from` on; npos if nowhere.
std::size_t find_from(const std::vector<std::uint8_t> &intended, const std::vector<std::uint8_t> &message,
                      std::size_t from) {
    const auto found = std::search(intended.begin() + static_cast<std::ptrdiff_t>(from), intended.end(),
                                   message.begin(), message.end());
    if (found == intended.end()) return std::string::npos;
    return static_cast<std::size_t>(found - intended.begin());
}

}  // namespace

Judgement judge(const TapRecord &tap, const std::vector<std::uint8_t> &intended) {
    Judgement j;
    std::size_t position = 0;  // how far the printer's stream has been accepted
    bool lost_place = false;   // a damaged frame was accepted in place of the printer's
    for (std::size_t i = 0; i < tap.frames.size(); ++i) {
        const TappedFrame &frame = tap.frames[i];
        if (frame.covered) continue;  // a resend the answer before it covered
        if (frame.answer == 0) {
            ++j.unanswered;
            continue;
        }
        if (frame.printer_bytes_before_answer > 0) ++j.out_of_step;
        j.slowest_answer = std::max(j.slowest_answer, frame.answer_time);
        const auto message = emu::decode_printer_frame(frame.bytes);
        // An empty body decodes to nothing and the host cannot tell it from a
        // rejected frame: it is refused too.
        const bool should_ack = message.has_value() && !message->empty();
        const bool acked = frame.answer == emu::ACK;
        if (acked != should_ack) j.wrong_answers.push_back(describe(i, frame, should_ack));
        if (!acked) {
            ++j.naked;
            continue;
        }
        ++j.acked;
        if (!message) continue;
        j.delivered.insert(j.delivered.end(), message->begin(), message->end());
        // The printer moves on after every ACK, so each accepted message
        // should continue its stream where the last one ended.
        if (stands_at(intended, *message, position)) {
            position += message->size();
            lost_place = false;
        } else if (!lost_place && message->size() <= position &&
                   stands_at(intended, *message, position - message->size())) {
            ++j.duplicated;
        } else if (const std::size_t later = find_from(intended, *message, position); later != std::string::npos) {
            // In step again after a damaged frame; without one, something
            // of the printer's was lost on the way.
            if (!lost_place) ++j.skipped;
            position = later + message->size();
            lost_place = false;
        } else {
            ++j.damaged_accepted;
            lost_place = true;
        }
    }
    return j;
}

}  // namespace faults

#include "reading_oracle.h"

#include <algorithm>
#include <cstdio>

#include "printer_emulator.h"

namespace faults {

std::string reference_text(std::span<const std::uint8_t> stream) {
    std::string text;
    for (std::size_t at = 0; at < stream.size();) {
        const std::uint8_t byte = stream[at];
        if (byte == '!') {
            const bool progress = at + 4 < stream.size() && stream[at + 2] == '2' && stream[at + 3] == '1' &&
                                  stream[at + 4] == '7';
            at += progress ? 15 : 12;
        } else if (byte == '>') {
            at += 2;
        } else if (byte == '+') {
            break;
        } else {
            text.push_back(static_cast<char>(byte));
            ++at;
        }
    }
    return text;
}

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

// Where `message` stands in `intended`, searching from `from`; npos if nowhere.
std::size_t find_in(const std::vector<std::uint8_t> &intended, const std::vector<std::uint8_t> &message,
                    std::size_t from, std::size_t to) {
    if (from > to) return std::string::npos;
    const auto begin = intended.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = intended.begin() + static_cast<std::ptrdiff_t>(to);
    const auto found = std::search(begin, end, message.begin(), message.end());
    if (found == end) return std::string::npos;
    return static_cast<std::size_t>(found - intended.begin());
}

}  // namespace

Judgement judge(const TapRecord &tap, const std::vector<std::uint8_t> &intended) {
    Judgement j;
    std::size_t position = 0;  // how far the printer's stream has been accepted
    for (std::size_t i = 0; i < tap.frames.size(); ++i) {
        const TappedFrame &frame = tap.frames[i];
        if (frame.answer == 0) {
            ++j.unanswered;
            continue;
        }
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
        if (find_in(intended, *message, position, position + std::min(message->size(), intended.size() - position)) ==
            position) {
            position += message->size();
            continue;
        }
        const std::size_t later = find_in(intended, *message, position, intended.size());
        if (later != std::string::npos) {
            ++j.skipped;
            position = later + message->size();
        } else if (find_in(intended, *message, 0, std::min(intended.size(), position + message->size())) !=
                   std::string::npos) {
            ++j.duplicated;
        } else {
            ++j.damaged_accepted;
        }
    }
    return j;
}

}  // namespace faults

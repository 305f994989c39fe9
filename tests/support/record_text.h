// The reading text in a stream of the printer's record bytes, worked out on
// the whole stream at once, independently of the console's chunk parser:
// "!" skips a 12-byte header (15 when bytes 2-4 after it are "217"), ">" a
// 2-byte one, "+" ends the reading, anything else is text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline std::string record_text(std::span<const std::uint8_t> stream) {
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

// wire.cpp - the frame format as the printer sees it, written independently of
// the library so that each checks the other.
#include "printer_emulator.h"

#include <algorithm>

namespace emu {

bool needs_escape(std::uint8_t byte) {
    switch (byte) {
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x10:
    case 0x11: case 0x13: case 0x15: case 0x18: case 0x1B:
        return true;
    default:
        return false;
    }
}

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(sum);
}

namespace {

// Runs shorter than 3 would not get shorter; 224 is the longest a count byte
// can say (255 - 32 + 1).
constexpr std::size_t kMinRun = 3;
constexpr std::size_t kMaxRun = 224;

std::size_t run_length_at(std::span<const std::uint8_t> message, std::size_t i) {
    std::size_t k = 1;
    while (i + k < message.size() && message[i + k] == message[i] && k < kMaxRun) ++k;
    return k;
}

}  // namespace

std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> message, bool run_length) {
    std::vector<std::uint8_t> frame;
    frame.reserve(message.size() * 2 + 3);
    frame.push_back(STX);
    for (std::size_t i = 0; i < message.size();) {
        const std::uint8_t b = message[i];
        if (needs_escape(b)) {
            // A run of an escaped value cannot be coded: the host repeats the
            // pair's second byte as it stands, not the value.
            frame.push_back(DLE);
            frame.push_back(static_cast<std::uint8_t>(b - 128));
            ++i;
            continue;
        }
        const std::size_t k = run_length ? run_length_at(message, i) : 1;
        frame.push_back(b);
        if (k >= kMinRun) {
            frame.push_back(ESC);
            frame.push_back(static_cast<std::uint8_t>(k - 1 + 32));
            i += k;
        } else {
            ++i;
        }
    }
    frame.push_back(ETX);
    frame.push_back(checksum(frame));
    return frame;
}

namespace {

bool framing_ok(std::span<const std::uint8_t> frame) {
    if (frame.size() < 3) return false;
    if (frame.front() != STX || frame[frame.size() - 2] != ETX) return false;
    return checksum(frame.first(frame.size() - 1)) == frame.back();
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_frame(std::span<const std::uint8_t> frame) {
    if (!framing_ok(frame)) return std::nullopt;
    const auto body = frame.subspan(1, frame.size() - 3);
    std::vector<std::uint8_t> message;
    message.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const std::uint8_t b = body[i];
        if (b == DLE) {
            if (i + 1 >= body.size()) return std::nullopt;
            const auto value = static_cast<std::uint8_t>(body[++i] + 128);
            if (!needs_escape(value)) return std::nullopt;
            message.push_back(value);
        } else if (needs_escape(b)) {
            return std::nullopt;  // the host escapes every control value
        } else {
            message.push_back(b);
        }
    }
    return message;
}

std::optional<std::vector<std::uint8_t>> decode_printer_frame(std::span<const std::uint8_t> frame) {
    if (!framing_ok(frame)) return std::nullopt;
    const std::size_t last_body = frame.size() - 3;  // index of the last body byte
    std::vector<std::uint8_t> message;
    std::uint8_t coded_before = STX;  // what an ESC pair repeats
    for (std::size_t i = 1; i <= last_body; ++i) {
        const std::uint8_t b = frame[i];
        if (b == DLE || b == ESC) {
            const std::uint8_t second = frame[i + 1];  // the ETX when the pair starts last
            ++i;
            if (b == DLE) {
                message.push_back(static_cast<std::uint8_t>(second - 128));
            } else if (second > 32) {
                message.insert(message.end(), second - 32u, coded_before);
            }
            coded_before = second;
        } else {
            message.push_back(b);
            coded_before = b;
        }
        if (message.size() > kMaxFrame) return std::nullopt;
    }
    return message;
}

unsigned bits_per_second(speed_t speed) {
    switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
    }
}

}  // namespace emu

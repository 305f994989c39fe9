// Frame codec: the wire format shared with the printer.
//
//   STX, body, ETX, checksum    checksum = sum of STX..ETX as sent, modulo 256
//
// Bytes that the line treats as control characters are escaped in the body
// as DLE followed by the value minus 128. The printer may also run-length
// code its bodies: ESC followed by a count c repeats the preceding (coded)
// byte c - 32 more times. The checksum byte is never escaped.
#include "frame_codes.h"
#include "ostrine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace {

// Escaped when the host sends them: the line's control bytes and the
// printer's flow-control characters.
constexpr bool needs_escape(unsigned char byte) {
    switch (byte) {
        case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x10:
        case 0x11: case 0x13: case 0x15: case 0x18: case 0x1B:
            return true;
        default:
            return false;
    }
}

// needs_escape as a table: one load per byte in format_command's loop.
constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte)
        table[byte] = needs_escape(static_cast<unsigned char>(byte));
    return table;
}();

constexpr unsigned char escaped(unsigned char byte) { return static_cast<unsigned char>(byte - 128); }

// A run that adds nothing has a count of 32 or less.
constexpr int kRunBias = 32;

}  // namespace

int framed_length(const unsigned char *message, int length) {
    int body = 0;
    // Stops counting once the frame cannot fit: a huge length costs nothing.
    for (int i = 0; i < length && body + 3 <= kFrameCapacity; ++i) body += needs_escape(message[i]) ? 2 : 1;
    return body + 3;
}

std::unique_ptr<unsigned char[]> format_command(const unsigned char *message, int length,
                                                int *frame_length) {
    if (length < 0) length = 0;
    *frame_length = 0;
    std::unique_ptr<unsigned char[]> frame(new (std::nothrow) unsigned char[kFrameCapacity]());
    if (!frame) return nullptr;

    // One pass over the message: each byte is checked against the room left
    // for the body (the buffer less ETX and checksum) as it is written, so a
    // message that cannot fit is refused part-way and nothing is written past
    // the buffer.
    unsigned char *const start = frame.get();
    unsigned char *const body_end = start + kFrameCapacity - 2;
    unsigned char *out = start;
    *out++ = frame_codes::kStx;
    for (int i = 0; i < length; ++i) {
        const unsigned char byte = message[i];
        if (kEscaped[byte]) {
            if (body_end - out < 2) return nullptr;
            out[0] = frame_codes::kDle;
            out[1] = escaped(byte);
            out += 2;
        } else {
            if (out == body_end) return nullptr;
            *out++ = byte;
        }
    }
    *out++ = frame_codes::kEtx;
    // Summed once the frame stands as it goes on the line, STX through ETX.
    unsigned sum = 0;
    for (const unsigned char *p = start; p < out; ++p) sum += *p;
    *out++ = static_cast<unsigned char>(sum);
    *frame_length = static_cast<int>(out - start);
    return frame;
}

int unformat_command(unsigned char *frame, int length) {
    if (length < 3 || length > kFrameCapacity) return 0;

    std::array<unsigned char, kFrameCapacity> work;
    std::memcpy(work.data(), frame, static_cast<std::size_t>(length));

    // The ETX is found by its place: the body may hold any byte.
    const int etx_at = length - 2;
    if (work[0] != frame_codes::kStx || work[static_cast<std::size_t>(etx_at)] != frame_codes::kEtx)
        return 0;
    unsigned sum = 0;
    for (int i = 0; i <= etx_at; ++i) sum += work[static_cast<std::size_t>(i)];
    if (static_cast<unsigned char>(sum) != work[static_cast<std::size_t>(length - 1)]) return 0;

    // A pair that starts on the last body byte takes the ETX as its second
    // byte (a DLE there yields 0x83, an ESC there a count of 3: nothing).
    int out = 0;
    for (int at = 1; at < etx_at; ++at) {
        const unsigned char byte = work[static_cast<std::size_t>(at)];
        if (byte == frame_codes::kDle) {
            if (out >= kFrameCapacity) return 0;
            frame[out++] = escaped(work[static_cast<std::size_t>(++at)]);
        } else if (byte == frame_codes::kEsc) {
            // The run repeats the byte before the ESC as it stands in the
            // frame, not as it decodes.
            const unsigned char repeated = work[static_cast<std::size_t>(at - 1)];
            const int count = work[static_cast<std::size_t>(++at)];
            const int more = std::max(0, count - kRunBias);
            if (more > kFrameCapacity - out) return 0;  // the message would not fit
            std::memset(frame + out, repeated, static_cast<std::size_t>(more));
            out += more;
        } else {
            if (out >= kFrameCapacity) return 0;
            frame[out++] = byte;
        }
    }
    return out;
}

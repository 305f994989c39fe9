// frame_codes.h - the control bytes of the line and helpers of the frame
// codec that the link core shares internally (not used by applications).
#pragma once

namespace frame_codes {

inline constexpr unsigned char kStx = 0x02;  // starts every frame
inline constexpr unsigned char kEtx = 0x03;  // ends the body; the checksum follows
inline constexpr unsigned char kAck = 0x06;  // alone on the line: frame accepted
inline constexpr unsigned char kNak = 0x15;  // alone on the line: frame rejected
inline constexpr unsigned char kDle = 0x10;  // escape prefix inside a body
inline constexpr unsigned char kEsc = 0x1B;  // run-length marker in the printer's bodies

}  // namespace frame_codes

// Length of the frame that format_command would build for this message; for
// a message that cannot fit, some length above kFrameCapacity.
int framed_length(const unsigned char *message, int length);

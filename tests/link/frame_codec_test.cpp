// The frame codec against frames worked out by hand, its edge cases and the
// limits of the 1200-byte frame buffer.
#include "ostrine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes repeat(unsigned char byte, std::size_t count) { return Bytes(count, byte); }

// Closes a printer frame: STX already in body[0]; appends ETX and the sum.
Bytes seal(Bytes frame) {
    // The checksum is the low byte of the sum of every byte from STX to ETX; for example, STX 0x41
    // ETX sums to 0x46.
    frame.push_back(0x03);
    frame.push_back(static_cast<unsigned char>(std::accumulate(frame.begin(), frame.end(), 0u)));
    return frame;
}

// An empty result means format_command refused the message; otherwise the frame's length comes
// from the out parameter.
Bytes format(const Bytes &message) {
    int length = -1;
    auto frame = format_command(message.data(), static_cast<int>(message.size()), &length);
    if (!frame) return {};
    return Bytes(frame.get(), frame.get() + length);
}

// Decodes in a 1200-byte buffer as the manager does; a rejected frame gives
// result 0 and an empty message.
int unformat(const Bytes &frame, Bytes &message) {
    // Decoding happens in place in a buffer of kFrameCapacity bytes, so the decoded message
    // overwrites the start of the frame.
    std::array<unsigned char, kFrameCapacity> buffer{};
    if (!frame.empty()) std::memcpy(buffer.data(), frame.data(), frame.size());
    const int n = unformat_command(buffer.data(), static_cast<int>(frame.size()));
    // Only the first n decoded bytes are kept; nothing is kept when the frame is rejected.
    message.assign(buffer.begin(), buffer.begin() + std::max(n, 0));
    return n;
}

// Each escaped value becomes 0x10 followed by the value plus 0x80, for example 0x03 becomes 0x10
// 0x83. The checksum is never escaped: 0x02 + 0x41 + 0x10 + 0x83 + 0x42 + 0x03 = 0x11B, whose low
// byte is 0x1B and is sent as it is.
TEST(FrameCodec, FormatsMessages) {
    struct Case {
        const char *name;
        Bytes message;
        Bytes frame;
    };
    const Case cases[] = {
        {"plain text", {0x2A, 0x34, 0x36}, {0x02, 0x2A, 0x34, 0x36, 0x03, 0x99}},
        {"ETX escaped, checksum 0x1B not", {0x41, 0x03, 0x42}, {0x02, 0x41, 0x10, 0x83, 0x42, 0x03, 0x1B}},
        {"STX and ESC escaped", {0x02, 0x1B}, {0x02, 0x10, 0x82, 0x10, 0x9B, 0x03, 0x42}},
        {"empty message", {}, {0x02, 0x03, 0x05}},
        {"values sent as they are", {0x00, 0x01, 0x07, 0x80, 0xFF}, {0x02, 0x00, 0x01, 0x07, 0x80, 0xFF, 0x03, 0x8C}},
        {"all eleven escaped values",
         {0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x13, 0x15, 0x18, 0x1B},
         {0x02, 0x10, 0x82, 0x10, 0x83, 0x10, 0x84, 0x10, 0x85, 0x10, 0x86, 0x10, 0x90, 0x10,
          0x91, 0x10, 0x93, 0x10, 0x95, 0x10, 0x98, 0x10, 0x9B, 0x03, 0xC5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format(c.message), c.frame);
    }
}

TEST(FrameCodec, NegativeLengthFramesAnEmptyMessage) {
    const unsigned char byte = 0x41;
    int length = 0;
    // A negative length is treated as an empty message, giving STX, ETX and 0x05.
    auto frame = format_command(&byte, -5, &length);
    ASSERT_TRUE(frame);
    EXPECT_EQ(Bytes(frame.get(), frame.get() + length), (Bytes{0x02, 0x03, 0x05}));
}

TEST(FrameCodec, UnformatsReceivedFrames) {
    struct Case {
        const char *name;
        Bytes frame;
        Bytes message;  // empty: rejected (or an empty body), result 0
    };
    // ESC 0x1B followed by a count byte adds count minus 0x20 more copies of the raw byte before
    // it. For example, 0x2D 0x1B 0x23 gives four 0x2D, and 0xFF gives 1 + 223 = 224. DLE 0x10
    // turns its next raw byte into 0x83 for 0x03 and 0x03 for 0x83, while a run repeats the raw
    // byte. The checksum covers the raw frame.
    const Case cases[] = {
        {"run of four", {0x02, 0x2D, 0x1B, 0x23, 0x41, 0x03, 0xB1}, {0x2D, 0x2D, 0x2D, 0x2D, 0x41}},
        {"one byte", {0x02, 0x41, 0x03, 0x46}, {0x41}},
        {"inner STX is a message byte", {0x02, 0x41, 0x02, 0x42, 0x03, 0x8A}, {0x41, 0x02, 0x42}},
        {"run right after STX repeats the STX", {0x02, 0x1B, 0x25, 0x03, 0x45}, repeat(0x02, 5)},
        {"run repeats the undecoded DLE byte", {0x02, 0x10, 0x83, 0x1B, 0x22, 0x03, 0xD5}, {0x03, 0x83, 0x83}},
        {"longest run", {0x02, 0x41, 0x1B, 0xFF, 0x03, 0x60}, repeat(0x41, 224)},
        {"count 32 adds nothing", {0x02, 0x41, 0x1B, 0x20, 0x42, 0x03, 0xC3}, {0x41, 0x42}},
        {"DLE on the last body place takes the ETX", {0x02, 0x41, 0x10, 0x03, 0x56}, {0x41, 0x83}},
        {"ESC on the last body place adds nothing", {0x02, 0x41, 0x1B, 0x03, 0x61}, {0x41}},
        {"empty body", {0x02, 0x03, 0x05}, {}},
        {"wrong checksum", {0x02, 0x41, 0x03, 0x00}, {}},
        {"two frames as one buffer", {0x02, 0x41, 0x03, 0x46, 0x02, 0x42, 0x03, 0x47}, {}},
        {"no STX", {0x01, 0x41, 0x03, 0x45}, {}},
        {"ETX not second to last", {0x02, 0x41, 0x03, 0x46, 0x46}, {}},
        {"too short: nothing", {}, {}},
        {"too short: STX", {0x02}, {}},
        {"too short: STX ETX", {0x02, 0x03}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes message;
        EXPECT_EQ(unformat(c.frame, message), static_cast<int>(c.message.size()));
        EXPECT_EQ(message, c.message);
    }
}

// The host escapes, the printer decodes escapes: every byte value survives.
TEST(FrameCodec, EveryByteValueRoundTripsInPlace) {
    Bytes message(256);
    std::iota(message.begin(), message.end(), 0);
    int length = 0;
    // All 256 byte values go through one frame, so every escaped and plain value is covered.
    auto frame = format_command(message.data(), 256, &length);
    ASSERT_TRUE(frame);
    // The decoded message is written over the start of the frame buffer itself.
    const int decoded = unformat_command(frame.get(), length);
    ASSERT_EQ(decoded, 256);
    EXPECT_EQ(Bytes(frame.get(), frame.get() + decoded), message);
}

TEST(FrameCodec, LongestMessagesFillTheFrameBufferAndNoMore) {
    struct Case {
        const char *name;
        Bytes message;
        int frame_length;  // 0: refused
    };
    // A frame is STX, the body, ETX and the checksum: 598 escaped bytes make 1199 and 1197 plain
    // bytes make 1200, while one more byte in either case goes over 1200 and is refused.
    const Case cases[] = {
        {"598 escaped bytes", repeat(0x02, 598), 1199},
        {"599 escaped bytes", repeat(0x02, 599), 0},
        {"1197 plain bytes", repeat(0x41, 1197), 1200},
        {"1198 plain bytes", repeat(0x41, 1198), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int length = -1;
        auto frame = format_command(c.message.data(), static_cast<int>(c.message.size()), &length);
        if (c.frame_length == 0) {
            EXPECT_FALSE(frame);
            continue;
        }
        ASSERT_TRUE(frame);
        ASSERT_EQ(length, c.frame_length);
        // ETX always sits just before the checksum.
        EXPECT_EQ(frame[static_cast<std::size_t>(length - 2)], 0x03);
        EXPECT_EQ(unformat_command(frame.get(), length), static_cast<int>(c.message.size()));
        // After in-place decoding, the frame's first bytes hold the original message.
        EXPECT_EQ(Bytes(frame.get(), frame.get() + c.message.size()), c.message);
    }
}

// Run-length coding can describe more than the buffer holds: such a frame
// is rejected, never written past the buffer.
TEST(FrameCodec, RunsBeyondTheMessageBufferAreRejected) {
    // 0x41 plus 223 repeats from the count 0xFF makes 224 bytes, written with only three frame
    // bytes.
    const Bytes run = {0x41, 0x1B, 0xFF};  // 224 bytes
    Bytes exactly = {0x02};
    // Five runs give 1120 bytes, and the tail of 80 brings the total to exactly 1200.
    for (int i = 0; i < 5; ++i) exactly.insert(exactly.end(), run.begin(), run.end());
    const Bytes tail = repeat(0x42, 80);
    exactly.insert(exactly.end(), tail.begin(), tail.end());

    Bytes message;
    // A frame of less than 100 bytes decodes to the whole 1200-byte buffer.
    EXPECT_EQ(unformat(seal(exactly), message), 1200);

    Bytes one_more = exactly;
    one_more.push_back(0x43);
    // One byte more than the buffer holds makes the frame rejected.
    EXPECT_EQ(unformat(seal(one_more), message), 0);

    Bytes runs_only = {0x02};
    for (int i = 0; i < 6; ++i) runs_only.insert(runs_only.end(), run.begin(), run.end());
    // Six runs describe 1344 bytes, and the frame is rejected with no tail needed.
    EXPECT_EQ(unformat(seal(runs_only), message), 0);
}

}  // namespace

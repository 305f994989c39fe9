// The receive state machine: byte streams in, frames and lone answers out.
#include "frame_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// What the cutter reported, in order: "ack", "nak", "dropped" or the frame
// as hex.
std::vector<std::string> cut(const Bytes &stream) {
    // A fresh cutter for every call, so no state left by one case's stream can reach the next.
    FrameCutter cutter;
    std::vector<std::string> events;
    for (unsigned char byte : stream) {
        // feed is given one byte at a time and reports at most one event for it; frame() is read
        // only when that event is Event::frame.
        switch (cutter.feed(byte)) {
            case FrameCutter::Event::none: break;
            case FrameCutter::Event::ack: events.push_back("ack"); break;
            case FrameCutter::Event::nak: events.push_back("nak"); break;
            case FrameCutter::Event::dropped: events.push_back("dropped"); break;
            case FrameCutter::Event::frame: {
                std::string hex;
                for (unsigned char b : cutter.frame()) {
                    static const char digits[] = "0123456789ABCDEF";
                    // Each byte becomes two uppercase hex digits, high nibble first: 0x8A gives
                    // '8' from 0x8A >> 4 and 'A' from 0x8A & 15.
                    hex += digits[b >> 4];
                    hex += digits[b & 15];
                }
                events.push_back(hex);
                break;
            }
        }
    }
    return events;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    // Parts are joined in the order given, so a frame and the one after it keep their order in the
    // stream.
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(FrameCutter, CutsFramesAndLoneAnswers) {
    struct Case {
        const char *name;
        Bytes stream;
        std::vector<std::string> events;
    };
    // The checksums are the sum of STX through ETX, modulo 256 (0x02 + 0x41 + 0x03 = 0x46), though
    // the cutter never checks them. In the noise case, 0x41, 0x03 and 0xFF outside a frame give no
    // event, while ACK and NAK outside a frame are each reported.
    const Case cases[] = {
        {"noise before a frame is ignored, answers are not", {0x41, 0x06, 0x03, 0x15, 0xFF}, {"ack", "nak"}},
        {"a frame", {0x02, 0x41, 0x03, 0x46}, {"02410346"}},
        {"inner STX stays in the frame", {0x02, 0x41, 0x02, 0x42, 0x03, 0x8A}, {"02410242038A"}},
        {"ACK inside a frame drops it", {0x02, 0x41, 0x06, 0x42, 0x03, 0x47, 0x02, 0x43, 0x03, 0x48},
         {"dropped", "02430348"}},
        {"NAK inside a frame drops it", {0x02, 0x41, 0x15, 0x02, 0x43, 0x03, 0x48}, {"dropped", "02430348"}},
        {"the checksum is any byte, ACK included", {0x02, 0x41, 0x03, 0x06, 0x06}, {"02410306", "ack"}},
        {"frames back to back", {0x02, 0x41, 0x03, 0x46, 0x02, 0x42, 0x03, 0x47}, {"02410346", "02420347"}},
        {"an answer right after a frame", {0x02, 0x41, 0x03, 0x46, 0x15}, {"02410346", "nak"}},
    };
    // Each case runs through its own cut call, and the trace names the failing case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut(c.stream), c.events);
    }
}

TEST(FrameCutter, FramesUpTo1200BytesPassLongerOnesAreDroppedUntilTheNextStx) {
    const Bytes next = {0x02, 0x42, 0x03, 0x47};

    // One STX, 1197 data bytes, ETX and a checksum make exactly 1200 bytes, so 2400 hex digits.
    // The data bytes are 0x41, so no STX among them starts a new frame.
    const Bytes largest = concat({{0x02}, Bytes(1197, 0x41), {0x03, 0x99}});
    const auto events = cut(concat({largest, next}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].size(), 2 * 1200u);
    EXPECT_EQ(events[1], "02420347");

    // One data byte more gives 1201 bytes: the frame is dropped, and the cutter still finds the
    // next frame after it.
    const Bytes one_too_long = concat({{0x02}, Bytes(1198, 0x41), {0x03, 0x99}});
    EXPECT_EQ(cut(concat({one_too_long, next})), (std::vector<std::string>{"dropped", "02420347"}));

    // 5000 bytes past the start still give a single "dropped" and no event per extra byte, and the
    // cutter catches the next STX.
    const Bytes far_too_long = concat({{0x02}, Bytes(5000, 0x41), {0x03, 0x99}});
    EXPECT_EQ(cut(concat({far_too_long, next})), (std::vector<std::string>{"dropped", "02420347"}));
}

}  // namespace

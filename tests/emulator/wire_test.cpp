// The emulator's frame codec against frames written out byte by byte.
#include <gtest/gtest.h>

#include <random>

#include "printer_emulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One row of the encoder table: the message, whether runs may be coded, and the exact bytes
// expected on the wire.
struct EncodeCase {
    const char *name;
    Bytes message;
    bool run_length;
    Bytes frame;
};

TEST(EmulatorWire, EncodesFramesByteForByte) {
    // Each frame is STX, body, ETX, then the low byte of their sum: 0x02+0x2A+0x34+0x36+0x03 = 153
    // = 0x99. An escaped byte travels as DLE plus the byte with 0x80 set, and a run as ESC plus 32
    // more than the extra copies, so 0x23 adds three.
    const EncodeCase cases[] = {
        {"plain text", {0x2A, 0x34, 0x36}, false, {0x02, 0x2A, 0x34, 0x36, 0x03, 0x99}},
        {"ETX escaped, checksum 0x1B left alone", {0x41, 0x03, 0x42}, false,
         {0x02, 0x41, 0x10, 0x83, 0x42, 0x03, 0x1B}},
        {"STX and ESC escaped", {0x02, 0x1B}, false, {0x02, 0x10, 0x82, 0x10, 0x9B, 0x03, 0x42}},
        {"empty message", {}, false, {0x02, 0x03, 0x05}},
        {"run of four coded", {0x2D, 0x2D, 0x2D, 0x2D, 0x41}, true, {0x02, 0x2D, 0x1B, 0x23, 0x41, 0x03, 0xB1}},
        {"run of two left as it is", {0x2D, 0x2D}, true, {0x02, 0x2D, 0x2D, 0x03, 0x5F}},
        {"runs of escaped values never coded", {0x03, 0x03, 0x03}, true,
         {0x02, 0x10, 0x83, 0x10, 0x83, 0x10, 0x83, 0x03, 0xBE}},
        {"bytes that travel unescaped", {0x00, 0x01, 0x07, 0x80, 0xFF}, false,
         {0x02, 0x00, 0x01, 0x07, 0x80, 0xFF, 0x03, 0x8C}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(emu::encode_frame(c.message, c.run_length), c.frame);
    }
    const Bytes all_escaped = {0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x13, 0x15, 0x18, 0x1B};
    // Eleven escaped bytes take two each, plus STX, ETX and the checksum: 22 + 3 = 25.
    EXPECT_EQ(emu::encode_frame(all_escaped, false).size(), 25u);
}

TEST(EmulatorWire, RunLengthCodesLongRunsInPieces) {
    // One count byte reaches 0xFF at most, 223 copies after the byte, so 300 equal bytes need a
    // second piece of 1 + 75.
    const Bytes run(300, '=');
    const Bytes frame = emu::encode_frame(run, true);
    // 224 + 76: two x, ESC, count triples.
    EXPECT_EQ(frame, (Bytes{0x02, '=', 0x1B, 0xFF, '=', 0x1B, 75 + 32, 0x03,
                            static_cast<std::uint8_t>(0x02 + '=' + 0x1B + 0xFF + '=' + 0x1B + 107 + 0x03)}));
}

struct DecodeCase {
    const char *name;
    Bytes frame;
    // nullopt marks a frame the decoder must reject.
    std::optional<Bytes> message;
};

TEST(EmulatorWire, DecodesPrinterFramesAsTheHostMust) {
    // The printer's decoder is lenient: a run repeats the wire byte before it, even an escape's
    // second half, and a DLE or ESC just before ETX takes it as partner while the frame still ends
    // there.
    const DecodeCase cases[] = {
        {"run of four", {0x02, 0x2D, 0x1B, 0x23, 0x41, 0x03, 0xB1}, Bytes{0x2D, 0x2D, 0x2D, 0x2D, 0x41}},
        {"one byte", {0x02, 0x41, 0x03, 0x46}, Bytes{0x41}},
        {"STX repeated", {0x02, 0x1B, 0x25, 0x03, 0x45}, Bytes(5, 0x02)},
        {"run repeats the undecoded byte", {0x02, 0x10, 0x83, 0x1B, 0x22, 0x03, 0xD5}, Bytes{0x03, 0x83, 0x83}},
        {"longest run", {0x02, 0x41, 0x1B, 0xFF, 0x03, 0x60}, Bytes(224, 0x41)},
        {"count 32 adds nothing", {0x02, 0x41, 0x1B, 0x20, 0x42, 0x03, 0xC3}, Bytes{0x41, 0x42}},
        {"DLE takes the ETX", {0x02, 0x41, 0x10, 0x03, 0x56}, Bytes{0x41, 0x83}},
        {"ESC takes the ETX", {0x02, 0x41, 0x1B, 0x03, 0x61}, Bytes{0x41}},
        {"wrong checksum", {0x02, 0x41, 0x03, 0x00}, std::nullopt},
        {"two frames in one", {0x02, 0x41, 0x03, 0x46, 0x02, 0x42, 0x03, 0x47}, std::nullopt},
        {"too short", {0x02, 0x03}, std::nullopt},
        {"empty body", {0x02, 0x03, 0x05}, Bytes{}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(emu::decode_printer_frame(c.frame), c.message);
    }
}

TEST(EmulatorWire, HostFramesAreCheckedStrictly) {
    // The host's decoder refuses what run-free encoding never produces: raw control bytes, ESC
    // codes, DLE before a byte without 0x80 set, a trailing DLE.
    const DecodeCase cases[] = {
        {"probe", {0x02, 0x2A, 0x34, 0x36, 0x03, 0x99}, Bytes{0x2A, 0x34, 0x36}},
        {"escapes undone", {0x02, 0x41, 0x10, 0x83, 0x42, 0x03, 0x1B}, Bytes{0x41, 0x03, 0x42}},
        {"empty", {0x02, 0x03, 0x05}, Bytes{}},
        {"wrong checksum", {0x02, 0x2A, 0x34, 0x36, 0x03, 0x98}, std::nullopt},
        {"no STX", {0x01, 0x2A, 0x03, 0x2E}, std::nullopt},
        {"no ETX before checksum", {0x02, 0x2A, 0x04, 0x30}, std::nullopt},
        {"raw control byte in body", {0x02, 0x06, 0x03, 0x0B}, std::nullopt},
        {"the host never codes runs", {0x02, 0x2D, 0x1B, 0x23, 0x03, 0x70}, std::nullopt},
        {"DLE before a plain value", {0x02, 0x10, 0xC1, 0x03, 0xD6}, std::nullopt},
        {"DLE last", {0x02, 0x41, 0x10, 0x03, 0x56}, std::nullopt},
        {"too short", {0x02, 0x05}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(emu::decode_frame(c.frame), c.message);
    }
}

TEST(EmulatorWire, RandomMessagesRoundTrip) {
    // A fixed seed makes every run draw the same 500 messages.
    std::mt19937 gen(7);
    for (int round = 0; round < 500; ++round) {
        // Lengths 0 to 399, so empty messages and runs longer than 224 both occur.
        Bytes message(gen() % 400);
        // Mostly a few values so that runs occur, and every value now and then.
        for (auto &b : message) b = gen() % 4 ? static_cast<std::uint8_t>("-= \x03"[gen() % 4]) : gen() & 0xFF;
        SCOPED_TRACE(round);
        EXPECT_EQ(emu::decode_printer_frame(emu::encode_frame(message, true)), message);
        // Only run-free frames go to the strict host decoder, which rejects ESC codes.
        EXPECT_EQ(emu::decode_frame(emu::encode_frame(message, false)), message);
    }
}

}  // namespace

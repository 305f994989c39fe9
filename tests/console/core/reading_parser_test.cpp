// The capture's stream parser fed chunk sequences: records cut anywhere,
// several per chunk, marker-less chunks, the end marker after text.
#include "core/reading_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "printer_emulator.h"

namespace {

// A "!" record: "!", 11 header bytes, text. The header's bytes 2-4 are not "217".
std::string record(const std::string &text, const std::string &header = "0A100000001") {
    return "!" + header + text;
}
// A progress record: "!", one byte, "217", 7 bytes, the three digits, text.
std::string progress(const std::string &digits, const std::string &text) {
    return "!" + std::string("x217abcdefg") + digits + text;
}
// A text record: ">", one header byte, text.
std::string text_record(const std::string &text) { return ">1" + text; }

struct ParserCase {
    const char *what;
    std::vector<std::string> chunks;
    std::string text;
    bool finished;
    bool progress_mode;
    std::string digits;  // checked when progress_mode
};

const ParserCase kCases[] = {
    {"progress record alone", {progress("050", "ABC")}, "ABC", false, true, "050"},
    {"text record alone", {text_record("HELLO")}, "HELLO", false, false, ""},
    {"plain record alone", {record("TEXT")}, "TEXT", false, false, ""},
    {"several records in one chunk",
     {record("A\r\n") + text_record("B\r\n") + progress("010", "C\r\n") + text_record("D") + "+"},
     "A\r\nB\r\nC\r\nD", true, false, ""},
    {"chunk without a marker after a longer one",
     {text_record("0123456789abcdef"), "more", " text"}, "0123456789abcdefmore text", false, false, ""},
    {"header split across chunks", {"!x2", "17abcdefg05", "0TEXT"}, "TEXT", false, true, "050"},
    {"progress digits split across chunks",
     {progress("0", "") .substr(0, 13), "7", "5T", "AIL"}, "TAIL", false, true, "075"},
    {"record header cut after the bang", {"LINE\n!", "0A100000001NEXT"}, "LINE\nNEXT", false, false, ""},
    {"text record header cut", {"x>", "1y"}, "xy", false, false, ""},
    {"end marker after text in the same chunk", {text_record("LINE1\r\n") + "END+garbage", "late"},
     "LINE1\r\nEND", true, false, ""},
    {"header bytes that look like markers", {record("TXT", "+>!+>!+>!+>"), text_record("") .substr(0, 1) + "+X"},
     "TXTX", false, false, ""},
    {"progress header holding marker bytes", {"!+217+>!+>!+" "099" "T"}, "T", false, true, "099"},
    {"217 must be at bytes 2-4", {"!2170000000000T"}, "00T", false, false, ""},
    {"218 is a plain record", {"!x218abcdefg050T"}, "050T", false, false, ""},
    {"marker bytes in the text act as markers", {text_record("A>xB+C")}, "AB", true, false, ""},
    {"later plain record leaves progress mode", {progress("040", "a"), record("b")}, "ab", false, false, ""},
    {"progress mode until the next record", {progress("040", "a"), "bc"}, "abc", false, true, "040"},
    {"empty chunks change nothing", {"", text_record("x"), ""}, "x", false, false, ""},
    {"one byte at a time",
     {"!", "x", "2", "1", "7", "a", "b", "c", "d", "e", "f", "g", "0", "9", "9", "Z", ">", "+", "Q", "+", "W"},
     "ZQ", true, false, ""},
};

TEST(ReadingParser, TakesTheTextOutOfAnyChunkSequence) {
    for (const ParserCase &c : kCases) {
        SCOPED_TRACE(c.what);
        ReadingParser parser;
        std::string text;
        for (const std::string &chunk : c.chunks) {
            parser.feed(std::span(reinterpret_cast<const unsigned char *>(chunk.data()), chunk.size()), text);
        }
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(parser.finished(), c.finished);
        EXPECT_EQ(parser.progress_mode(), c.progress_mode);
        if (c.progress_mode) {
            EXPECT_EQ(std::string(parser.progress_digits().data(), 3), c.digits);
        }
    }
}

TEST(ReadingParser, ProgressDigitsChangeOnlyWhenTheHeaderIsComplete) {
    ReadingParser parser;
    std::string text;
    auto feed = [&](const std::string &chunk) {
        parser.feed(std::span(reinterpret_cast<const unsigned char *>(chunk.data()), chunk.size()), text);
    };
    feed(progress("010", "a"));
    feed("!x217abcdefg0");  // the next percentage, cut after its first digit
    EXPECT_EQ(std::string(parser.progress_digits().data(), 3), "010");
    EXPECT_EQ(parser.progress_text_bytes(), 0u);
    feed("20b");
    EXPECT_EQ(std::string(parser.progress_digits().data(), 3), "020");
    // The percentage counts the text before its record, not what follows it
    // in the same chunk.
    EXPECT_EQ(parser.progress_text_bytes(), 1u);
    EXPECT_EQ(text, "ab");
}

TEST(ReadingParser, RecoversTheEmulatorsReadingsWhereverTheChunksAreCut) {
    // The emulator generates its records independently of this parser, with
    // marker bytes inside headers, run-length rows and rising percentages:
    // each percentage is the share of the text sent before its record, which
    // the time-left estimate relies on.
    emu::ReadingOptions options;
    options.text_size = 5000;
    std::mt19937 random(7);
    for (const char *command : {"*17|0000|9999|C|TXT|CPWIN", "*44|TXT|CPWIN", "*15|TXT|CPWIN", "*19|TXT|CPWIN"}) {
        const std::vector<std::uint8_t> stream = emu::reading_stream(command, options);
        const std::string expected = emu::reading_text(command, options);
        for (std::size_t largest : {1u, 2u, 13u, 200u, 1024u}) {
            SCOPED_TRACE(std::string(command) + " chunks of up to " + std::to_string(largest));
            ReadingParser parser;
            std::string text;
            std::uniform_int_distribution<std::size_t> size(1, largest);
            int percentages_off = 0;
            for (std::size_t at = 0; at < stream.size();) {
                const std::size_t n = std::min(size(random), stream.size() - at);
                parser.feed(std::span(stream.data() + at, n), text);
                at += n;
                const auto &digits = parser.progress_digits();
                const std::size_t percent = std::stoul(std::string(digits.begin(), digits.end()));
                if (percent != parser.progress_text_bytes() * 100 / expected.size()) ++percentages_off;
            }
            EXPECT_TRUE(parser.finished());
            EXPECT_EQ(text, expected);
            EXPECT_EQ(percentages_off, 0);
        }
    }
}

}  // namespace

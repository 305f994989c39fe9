// The note of a reading still arriving on a port (port_note.h) and the line
// that leaves and takes it (printer_line.h): what a run hands to the next
// one on the same port, whatever directory it runs in, bounded whatever the
// note says.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "port_note.h"
#include "printer_line.h"
#include "qvcom.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The device every scripted link in this file reports unless a test changes it; notes are filed
// under its name.
const std::string kDevice = "/dev/ttyUSB9";

// Builds the note file name a run is expected to use: each '/' of the device becomes "%2F", then
// "@" and the effective user id. For "/dev/ttyUSB9" and euid 1000 this is port_note_directory() +
// "/%2Fdev%2FttyUSB9@1000", the same form spelled out by hand further down.
std::string note_path(const std::string &device = kDevice) {
    std::string name;
    for (char c : device) name += c == '/' ? std::string("%2F") : std::string(1, c);
    return port_note_directory() + "/" + name + "@" + std::to_string(geteuid());
}

// Creates the parent directories first, so a file can be planted before any run has made the note
// directory; an existing file is truncated.
void write_text(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// Cuts the stream at every position from 0 up, so a hand-over at the very start and inside each
// part of the reading are all checked against one uninterrupted parse.
TEST(ReadingParserPosition, APlaceHandedOverIsThePlaceTakenBack) {
    // Fed a prefix, the parser's place goes over as a word; a fresh parser
    // resumed there reads the rest exactly as the first would have.
    const std::string stream = ">1ab!0217456789050+x>2cd+";
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        ReadingParser whole;
        std::string whole_text;
        whole.feed({reinterpret_cast<const unsigned char *>(stream.data()), stream.size()}, whole_text);

        ReadingParser first;
        std::string text;
        first.feed({reinterpret_cast<const unsigned char *>(stream.data()), cut}, text);
        // A prefix that already finished the reading leaves nothing to hand over, so that cut is
        // skipped.
        if (first.finished()) continue;
        ReadingParser second;
        // The failure message prints the word that was refused.
        ASSERT_TRUE(second.resume(first.position())) << first.position();
        second.feed({reinterpret_cast<const unsigned char *>(stream.data()) + cut, stream.size() - cut}, text);
        EXPECT_EQ(text, whole_text);
        EXPECT_TRUE(second.finished());
    }
}

// Each word is one that resume must reject; a rejected word must also leave the parser at "T", the
// place a fresh parser reports.
TEST(ReadingParserPosition, WordsThatAreNoPlaceAreRefused) {
    for (const char *word : {"", "?", "H", "H0p", "H15p", "H12r", "H-1r", "H3x", "H3", "T1", "Hxp", "H99999999999r"}) {
        SCOPED_TRACE(word);
        ReadingParser parser;
        EXPECT_FALSE(parser.resume(word));
        EXPECT_EQ(parser.position(), "T");
    }
}

// Formats a note and parses it back, then checks that each malformed variant is rejected as a
// whole rather than partly read.
TEST(PortNoteFormat, ALineIsReadBackOnlyWhenWholeAndWithinBounds) {
    PortNote note;
    note.written_ms = 1700000000500;
    note.last_byte_ms = 1700000000000;
    note.silence_ms = 120000;
    note.parser = "H5p";
    note.arriving = true;
    const std::string line = format_port_note(note);
    EXPECT_EQ(line, "versao=1 escrita=1700000000500 ultimo_byte=1700000000000 silencio=120000 analisador=H5p "
                    "estado=chegando\n");
    // parse_port_note takes the line without its trailing newline.
    const auto back = parse_port_note(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->written_ms, note.written_ms);
    EXPECT_EQ(back->last_byte_ms, note.last_byte_ms);
    EXPECT_EQ(back->silence_ms, note.silence_ms);
    EXPECT_EQ(back->parser, "H5p");
    EXPECT_TRUE(back->arriving);

    // Appending the same valid tail makes most bad lines differ from a good one in a single field:
    // version, zero, too long or overflowing silence, a negative or too late last byte, an unknown
    // state, a missing, extra or reordered field.
    const std::string tail = " analisador=T estado=chegando";
    for (const std::string &bad : {
             std::string("versao=2 escrita=10 ultimo_byte=5 silencio=100") + tail,
             std::string("versao=1 escrita=10 ultimo_byte=5 silencio=0") + tail,
             std::string("versao=1 escrita=10 ultimo_byte=5 silencio=999999999") + tail,  // 11 days
             std::string("versao=1 escrita=99999999999999999999 ultimo_byte=5 silencio=100") + tail,
             std::string("versao=1 escrita=10 ultimo_byte=-5 silencio=100") + tail,
             std::string("versao=1 escrita=10 ultimo_byte=50 silencio=100") + tail,  // byte after the note
             std::string("versao=1 escrita=10 ultimo_byte=5 silencio=100 analisador=T estado=talvez"),
             std::string("versao=1 escrita=10 ultimo_byte=5 silencio=100 analisador=T"),
             std::string("versao=1 escrita=10 ultimo_byte=5 silencio=100") + tail + " mais=1",
             std::string("versao=1 ultimo_byte=5 escrita=10 silencio=100") + tail,
             std::string("yesterday"),
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_port_note(bad).has_value());
    }
}

// A scripted link of the run's own: opened and closed by the line, on a
// device, with bytes handed out one piece per fetch.
class NotedLine : public testing::Test {
protected:
    // Every test starts with no notes, so a note left by an earlier test is never followed.
    NotedLine() { std::filesystem::remove_all(port_note_directory()); }

    // The fetch call hands out one queued piece per call and returns 0 when none are left;
    // last_error reports a dropped line while down is set, and open returns open_result.
    LinkCalls link() {
        LinkCalls calls;
        calls.fetch = [this](void *buffer, int capacity, int) {
            if (pieces.empty()) return 0;
            const std::string piece = pieces.front();
            pieces.erase(pieces.begin());
            // A piece longer than the caller's capacity is cut, and its tail is lost rather than
            // kept for the next fetch.
            const int n = std::min<int>(capacity, static_cast<int>(piece.size()));
            std::memcpy(buffer, piece.data(), static_cast<std::size_t>(n));
            return n;
        };
        calls.last_error = [this] { return down ? QVCOM_ERRO_LINHA_CAIU : QVCOM_ERRO_NENHUM; };
        calls.open = [this] { return open_result; };
        calls.close = [] {};
        calls.device = [this] { return device; };
        return calls;
    }
    // A 60 s silence after acknowledgement is the limit the note records (60000 below); the 100 ms
    // quiet after an end is why the tests sleep 150 ms.
    CaptureLimits limits() const {
        CaptureLimits limits;
        limits.silence_after_ack = 60s;
        limits.quiet_after_taken_over_end = 100ms;
        return limits;
    }

    TempDir dir;
    std::vector<std::string> pieces;
    bool down = false;
    int open_result = 1;
    std::string device = kDevice;
    std::atomic<int> notified{0};
};

TEST_F(NotedLine, WhatARunStopsFollowingTheNextRunOnThePortFollowsFromAnyDirectory) {
    {
        PrinterLine first(link(), limits(), notified);
        ASSERT_TRUE(first.reopen());
        // The capture left mid-header; what the library still held comes
        // in as the line closes, and the place after it goes in the note.
        ReadingParser parser;
        std::string text;
        // This prefix stops two bytes into the header, so the place handed over lies inside it.
        const std::string cut = ">1abc\r\n!0";
        parser.feed({reinterpret_cast<const unsigned char *>(cut.data()), cut.size()}, text);
        first.follow(parser, std::chrono::steady_clock::now(), 60s);
        // Queued after follow and before the close, so only the close's last fetch can take "21";
        // the note's place counts those bytes.
        pieces = {"21"};
        first.close_leaving_note();
    }
    const auto note = read_port_note(kDevice);
    ASSERT_TRUE(note.has_value());
    EXPECT_TRUE(note->arriving);
    EXPECT_EQ(note->parser, "H4p");  // "!", "0", "2", "1": four bytes into a header that may be progress
    EXPECT_EQ(note->silence_ms, 60000);

    // Another directory, the same port: the rest of the header holds "+"
    // bytes, which are no end; the end marker then is, after the quiet.
    TempDir elsewhere;
    PrinterLine second(link(), limits(), notified);
    ASSERT_TRUE(second.reopen());
    // True here means the earlier reading is still being followed on this port.
    EXPECT_TRUE(second.settle_earlier_reading());
    pieces = {"7+++++++++", "+0", "tail\r\n"};
    // Takes strays until take_stray returns false, so all three pieces are consumed.
    while (second.take_stray()) {
    }
    // Waits longer than the 100 ms quiet: had a "+" inside the header counted as the end, settling
    // would already report false.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(second.settle_earlier_reading()) << "a + inside the header ended the reading";
    pieces = {"+"};
    second.take_stray();
    EXPECT_TRUE(second.settle_earlier_reading()) << "the end marker counted before its quiet";
    std::this_thread::sleep_for(150ms);
    // After the real end marker and its quiet the reading is settled, and its note must be gone.
    EXPECT_FALSE(second.settle_earlier_reading());
    EXPECT_FALSE(std::filesystem::exists(note_path())) << "the ended reading's note stayed";
}

TEST_F(NotedLine, ALineThatDropsKeepsTheReadingForTheAdapterPluggedBack) {
    PrinterLine line(link(), limits(), notified);
    ASSERT_TRUE(line.reopen());
    pieces = {">1abc"};
    line.take_stray();
    ASSERT_TRUE(line.earlier_reading_arriving());
    // The next fetch finds last_error reporting a dropped line, which is what take_stray must turn
    // into line_down.
    down = true;
    line.take_stray();
    ASSERT_TRUE(line.line_down());
    down = false;
    ASSERT_TRUE(line.reopen());
    EXPECT_TRUE(line.earlier_reading_arriving()) << "the dropped line forgot the reading";
    pieces = {"def\r\n+"};
    line.take_stray();
    // Only after the quiet that follows "+" is the reading settled.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(line.settle_earlier_reading());
}

TEST_F(NotedLine, NotesOfOtherPortsAndNotesBeyondTheirSilenceAreNotFollowed) {
    const std::int64_t now = wall_clock_ms();
    struct Case {
        const char *what;
        std::string device;
        std::int64_t written_ago_ms;
        std::int64_t last_byte_ago_ms;
        std::int64_t silence_ms;
        bool followed;
    } const cases[] = {
        {"this port, 1 s into 60 s", kDevice, 500, 1000, 60000, true},
        {"another port", "/dev/ttyUSB1", 500, 1000, 60000, false},
        {"silence run out", kDevice, 500, 61000, 60000, false},
        {"written a day ahead", kDevice, -86400000, -86400000, 60000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty note directory, so only its own note can be followed.
        std::filesystem::remove_all(port_note_directory());
        PortNote note;
        note.written_ms = now - c.written_ago_ms;
        // The last byte is capped at the note's own time, because a last byte after the note makes
        // parse_port_note refuse it; for "a day ahead" both times lie in the future.
        note.last_byte_ms = std::min(note.written_ms, now - c.last_byte_ago_ms);
        note.silence_ms = c.silence_ms;
        note.arriving = true;
        ASSERT_TRUE(write_port_note(c.device, note));
        PrinterLine line(link(), limits(), notified);
        ASSERT_TRUE(line.reopen());
        EXPECT_EQ(line.earlier_reading_arriving(), c.followed);
    }
}

// The note asks for a day of silence; the run's own 60 s silence_after_ack caps it.
TEST_F(NotedLine, ANoteCannotMakeARunWaitLongerThanItsOwnSilenceLimit) {
    PortNote note;
    note.written_ms = wall_clock_ms();
    note.last_byte_ms = note.written_ms;
    note.silence_ms = 86400000;  // a day
    note.arriving = true;
    ASSERT_TRUE(write_port_note(kDevice, note));
    PrinterLine line(link(), limits(), notified);
    ASSERT_TRUE(line.reopen());
    EXPECT_TRUE(line.earlier_reading_arriving());
    EXPECT_EQ(line.earlier_silence_limit(), std::chrono::steady_clock::duration(60s));
}

TEST_F(NotedLine, APlantedLinkOrAForeignFileIsNoNote) {
    PortNote note;
    note.written_ms = wall_clock_ms();
    note.last_byte_ms = note.written_ms;
    note.silence_ms = 60000;
    note.arriving = true;
    // A link at the note's name to a note elsewhere is not read...
    write_text((dir.path() / "planted").string(), format_port_note(note));
    std::filesystem::create_directories(port_note_directory());
    // The link sits at exactly the name note_path builds, so only the refusal to follow links can
    // keep it from being read.
    std::filesystem::create_symlink(dir.path() / "planted", note_path());
    {
        PrinterLine line(link(), limits(), notified);
        ASSERT_TRUE(line.reopen());
        EXPECT_FALSE(line.earlier_reading_arriving());
    }
    // ... nor a note under another user's name that this user owns.
    std::filesystem::remove(note_path());
    // The name differs from this user's only in the uid suffix, geteuid() + 1, while the file
    // itself belongs to this user.
    write_text(port_note_directory() + "/%2Fdev%2FttyUSB9@" + std::to_string(geteuid() + 1), format_port_note(note));
    PrinterLine line(link(), limits(), notified);
    ASSERT_TRUE(line.reopen());
    EXPECT_FALSE(line.earlier_reading_arriving());
    // And writing its own note never went through the planted link.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "planted"), format_port_note(note).size());
}

// An older note is a single "<written ms> <silence ms>" line in the run directory; it is followed
// only when still within its silence.
TEST_F(NotedLine, TheNoteOfAnOlderVersionIsHonouredOnceThenRemoved) {
    struct Case {
        const char *what;
        std::string note;
        bool followed;
    };
    const std::int64_t now = wall_clock_ms();
    const Case cases[] = {
        {"1 s into 60 s", std::to_string(now - 1000) + " 60000\n", true},
        {"2 min ago, 60 s limit", std::to_string(now - 120000) + " 60000\n", false},
        {"from the future", std::to_string(now + 600000) + " 60000\n", false},
        {"malformed", "yesterday\n", false},
        {"no limit", std::to_string(now) + " 0\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(port_note_directory());
        dir.write(kLegacyEarlierReadingNote, c.note);
        PrinterLine line(link(), limits(), notified);
        ASSERT_TRUE(line.reopen());
        EXPECT_EQ(line.earlier_reading_arriving(), c.followed);
        // The old note is removed whether or not it was followed.
        EXPECT_FALSE(dir.exists(kLegacyEarlierReadingNote));
        // Followed, it is now the port's note, for a run in any directory.
        EXPECT_EQ(read_port_note(kDevice).has_value(), c.followed);
    }
}

}  // namespace

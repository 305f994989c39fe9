// The note of a reading still arriving on a port (port_note.h) and the line
// that leaves and takes it (printer_line.h): what a run hands to the next
// one on the same port, whatever directory it runs in, bounded whatever the
// note says.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "port_identity.h"
#include "core/port_note.h"
#include "core/printer_line.h"
#include "printer_emulator.h"
#include "qvcom.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A port of the test's own: the slave of a pseudo-terminal, its master kept
// open for the whole program.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) path_ = ::ptsname(master_);
    }
    ~Pty() {
        if (master_ >= 0) ::close(master_);
    }
    const std::string &path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

const std::string &test_port() {
    static const Pty pty;
    return pty.path();
}
const std::string &other_port() {
    static const Pty pty;
    return pty.path();
}

std::string note_name(const std::string &device, uid_t user = geteuid()) {
    return port_identity(device)->key() + "@" + std::to_string(user);
}
std::string note_path(const std::string &device = test_port()) {
    return port_note_directory() + "/" + note_name(device);
}

// A note of now, arriving, with its silence.
PortNote arriving_note(std::int64_t silence_ms) {
    PortNote note = port_note_now();
    note.silence_ms = silence_ms;
    note.arriving = true;
    return note;
}

std::int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void write_text(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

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
        if (first.finished()) continue;
        ReadingParser second;
        ASSERT_TRUE(second.resume(first.position())) << first.position();
        second.feed({reinterpret_cast<const unsigned char *>(stream.data()) + cut, stream.size() - cut}, text);
        EXPECT_EQ(text, whole_text);
        EXPECT_TRUE(second.finished());
    }
}

TEST(ReadingParserPosition, WordsThatAreNoPlaceAreRefused) {
    for (const char *word : {"", "?", "H", "H0p", "H15p", "H12r", "H-1r", "H3x", "H3", "T1", "Hxp", "H99999999999r"}) {
        SCOPED_TRACE(word);
        ReadingParser parser;
        EXPECT_FALSE(parser.resume(word));
        EXPECT_EQ(parser.position(), "T");
    }
}

TEST(PortNoteFormat, ALineIsReadBackOnlyWhenWholeAndWithinBounds) {
    PortNote note;
    note.boot = "9f3c2a4e-1b7d-4c55-a1e0-3e2d1c0b9a87";
    note.written_ms = 1700000000500;
    note.last_byte_ms = 1700000000000;
    note.silence_ms = 120000;
    note.parser = "H5p";
    note.arriving = true;
    const std::string line = format_port_note(note);
    EXPECT_EQ(line, "versao=2 arranque=9f3c2a4e-1b7d-4c55-a1e0-3e2d1c0b9a87 escrita=1700000000500 "
                    "ultimo_byte=1700000000000 silencio=120000 analisador=H5p estado=chegando\n");
    const auto back = parse_port_note(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->boot, note.boot);
    EXPECT_EQ(back->written_ms, note.written_ms);
    EXPECT_EQ(back->last_byte_ms, note.last_byte_ms);
    EXPECT_EQ(back->silence_ms, note.silence_ms);
    EXPECT_EQ(back->parser, "H5p");
    EXPECT_TRUE(back->arriving);

    const std::string tail = " analisador=T estado=chegando";
    const std::string head = "versao=2 arranque=b ";
    for (const std::string &bad : {
             // The first version's wall-clock times are no times of this one.
             std::string("versao=1 escrita=10 ultimo_byte=5 silencio=100") + tail,
             std::string("versao=2 escrita=10 ultimo_byte=5 silencio=100") + tail,  // no boot
             head + "escrita=10 ultimo_byte=5 silencio=0" + tail,
             head + "escrita=10 ultimo_byte=5 silencio=999999999" + tail,  // 11 days
             head + "escrita=99999999999999999999 ultimo_byte=5 silencio=100" + tail,
             head + "escrita=10 ultimo_byte=-5 silencio=100" + tail,
             head + "escrita=10 ultimo_byte=50 silencio=100" + tail,  // byte after the note
             head + "escrita=10 ultimo_byte=5 silencio=100 analisador=T estado=talvez",
             head + "escrita=10 ultimo_byte=5 silencio=100 analisador=T",
             head + "escrita=10 ultimo_byte=5 silencio=100" + tail + " mais=1",
             head + "ultimo_byte=5 escrita=10 silencio=100" + tail,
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
    NotedLine() { std::filesystem::remove_all(port_note_directory()); }

    LinkCalls link() {
        LinkCalls calls;
        calls.fetch = [this](void *buffer, int capacity, int) {
            if (pieces.empty()) return 0;
            const std::string piece = pieces.front();
            pieces.erase(pieces.begin());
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
    std::string device = test_port();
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
        const std::string cut = ">1abc\r\n!0";
        parser.feed({reinterpret_cast<const unsigned char *>(cut.data()), cut.size()}, text);
        first.follow(parser, std::chrono::steady_clock::now(), 60s);
        pieces = {"21"};
        first.close_leaving_note();
    }
    const auto note = read_port_note(test_port());
    ASSERT_TRUE(note.has_value());
    EXPECT_TRUE(note->arriving);
    EXPECT_EQ(note->parser, "H4p");  // "!", "0", "2", "1": four bytes into a header that may be progress
    EXPECT_EQ(note->silence_ms, 60000);

    // Another directory, the same port: the rest of the header holds "+"
    // bytes, which are no end; the end marker then is, after the quiet.
    TempDir elsewhere;
    PrinterLine second(link(), limits(), notified);
    ASSERT_TRUE(second.reopen());
    EXPECT_TRUE(second.settle_earlier_reading());
    pieces = {"7+++++++++", "+0", "tail\r\n"};
    while (second.take_stray()) {
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(second.settle_earlier_reading()) << "a + inside the header ended the reading";
    pieces = {"+"};
    second.take_stray();
    EXPECT_TRUE(second.settle_earlier_reading()) << "the end marker counted before its quiet";
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(second.settle_earlier_reading());
    EXPECT_FALSE(std::filesystem::exists(note_path())) << "the ended reading's note stayed";
}

TEST_F(NotedLine, ALineThatDropsKeepsTheReadingForTheAdapterPluggedBack) {
    PrinterLine line(link(), limits(), notified);
    ASSERT_TRUE(line.reopen());
    pieces = {">1abc"};
    line.take_stray();
    ASSERT_TRUE(line.earlier_reading_arriving());
    down = true;
    line.take_stray();
    ASSERT_TRUE(line.line_down());
    down = false;
    ASSERT_TRUE(line.reopen());
    EXPECT_TRUE(line.earlier_reading_arriving()) << "the dropped line forgot the reading";
    pieces = {"def\r\n+"};
    line.take_stray();
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(line.settle_earlier_reading());
}

TEST_F(NotedLine, NotesOfOtherPortsAndNotesBeyondTheirSilenceAreNotFollowed) {
    const std::int64_t now = boot_clock_ms();
    struct Case {
        const char *what;
        std::string device;
        std::string boot;
        std::int64_t written_ago_ms;
        std::int64_t last_byte_ago_ms;
        std::int64_t silence_ms;
        bool followed;
    } const cases[] = {
        {"this port, 1 s into 60 s", test_port(), boot_identity(), 500, 1000, 60000, true},
        {"another port", other_port(), boot_identity(), 500, 1000, 60000, false},
        {"silence run out", test_port(), boot_identity(), 500, 61000, 60000, false},
        {"written a day ahead", test_port(), boot_identity(), -86400000, -86400000, 60000, false},
        // No slack for a clock of another machine: after now is not believed.
        {"written a second ahead", test_port(), boot_identity(), -1000, 1000, 60000, false},
        {"of another boot", test_port(), "another-boot", 500, 1000, 60000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(port_note_directory());
        PortNote note;
        note.boot = c.boot;
        note.written_ms = now - c.written_ago_ms;
        note.last_byte_ms = std::min(note.written_ms, now - c.last_byte_ago_ms);
        note.silence_ms = c.silence_ms;
        note.arriving = true;
        ASSERT_TRUE(write_port_note(c.device, note));
        PrinterLine line(link(), limits(), notified);
        ASSERT_TRUE(line.reopen());
        EXPECT_EQ(line.earlier_reading_arriving(), c.followed);
    }
}

// Every name of a port is the port: a note left through a link is found
// through the device, and the other way round.
TEST_F(NotedLine, ANoteIsThePortsWhateverNameReachesIt) {
    const std::string link_name = (dir.path() / "ttyECF").string();
    std::filesystem::create_symlink(test_port(), link_name);
    struct Case {
        const char *what;
        std::string written_by;
        std::string read_by;
    } const cases[] = {{"link, then device", link_name, test_port()}, {"device, then link", test_port(), link_name}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(port_note_directory());
        ASSERT_TRUE(write_port_note(c.written_by, arriving_note(60000)));
        device = c.read_by;
        PrinterLine line(link(), limits(), notified);
        ASSERT_TRUE(line.reopen());
        EXPECT_TRUE(line.earlier_reading_arriving());
    }
}

// Notes of two users for one port: each user's arriving note holds until its
// own silence has run out, whatever the other's says; and every note is
// readable by all, whatever its writer's umask.
TEST_F(NotedLine, AnArrivingNoteHoldsWhateverAnotherUsersNoteSays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write another user's note";
    constexpr uid_t kOther = 65534;
    struct Case {
        const char *what;
        bool other_arriving;          // the other user's note
        std::int64_t other_ahead_ms;  // written this far after now
        bool followed;
    } const cases[] = {
        {"another user's ended note, written now", false, 0, true},
        {"another user's ended note, dated ahead", false, 50000, true},
        {"another user's arriving note only", true, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(port_note_directory());
        // Mine, written with a umask that would hide it from everyone else.
        const mode_t umask_before = ::umask(077);
        const bool mine_written = c.other_arriving || write_port_note(test_port(), arriving_note(60000));
        ::umask(umask_before);
        ASSERT_TRUE(mine_written);
        if (!c.other_arriving) {
            struct stat info {};
            ASSERT_EQ(::stat(note_path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0644u);
        }
        // The other user's, as that user writes it.
        PortNote other = c.other_arriving ? arriving_note(60000) : port_note_now();
        other.written_ms += c.other_ahead_ms;
        other.last_byte_ms = other.written_ms;
        other.silence_ms = other.silence_ms == 0 ? 1 : other.silence_ms;
        const std::string other_path = port_note_directory() + "/" + note_name(test_port(), kOther);
        write_text(other_path, format_port_note(other));
        ASSERT_EQ(::chown(other_path.c_str(), kOther, kOther), 0);
        PrinterLine line(link(), limits(), notified);
        ASSERT_TRUE(line.reopen());
        EXPECT_EQ(line.earlier_reading_arriving(), c.followed);
    }
}

// The operator's word that the printer sends nothing more (or the command
// line's --sem-espera): the line stops following at once, the trace says
// who, and this user's later runs on the port no longer wait for another
// user's note written before it; the other user's note stays as it was (it
// still holds for everyone else), and one written after the word (a run
// still receiving) holds again.
TEST_F(NotedLine, AUsersOwnWordEndsTheWaitForThatUserAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write another user's note";
    constexpr uid_t kOther = 65534;
    struct Case {
        const char *what;
        EarlierWaitEnd by;
        std::int64_t other_after_word_ms;  // the other user's note written this long after the word
        bool followed_later;
    } const cases[] = {
        {"the operator's word after the other's note", EarlierWaitEnd::operator_said, -1000, false},
        {"the option after the other's note", EarlierWaitEnd::option, -1000, false},
        {"the other's note refreshed after the word", EarlierWaitEnd::operator_said, 500, true},
    };
    const std::string other_path = port_note_directory() + "/" + note_name(test_port(), kOther);
    const auto write_others = [&](std::int64_t written_ms) {
        PortNote other = arriving_note(60000);
        other.written_ms = written_ms;
        other.last_byte_ms = written_ms;
        write_text(other_path, format_port_note(other));
        ASSERT_EQ(::chown(other_path.c_str(), kOther, kOther), 0);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(port_note_directory());
        const std::int64_t word_ms = boot_clock_ms() - 1000;
        if (c.other_after_word_ms < 0) {
            ASSERT_NO_FATAL_FAILURE(write_others(word_ms + c.other_after_word_ms));
        }
        std::vector<std::string> trace;
        LinkCalls calls = link();
        calls.note = [&](const std::string &line) { trace.push_back(line); };
        {
            PrinterLine line(calls, limits(), notified);
            ASSERT_TRUE(line.reopen());
            if (c.other_after_word_ms < 0) {
                ASSERT_TRUE(line.earlier_reading_arriving());
            }
            line.end_earlier_reading(c.by);
            EXPECT_FALSE(line.earlier_reading_arriving());
            EXPECT_FALSE(line.settle_earlier_reading());
            line.close_leaving_note();
        }
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().rfind(std::string("espera pela leitura anterior encerrada: por=") +
                                         earlier_wait_end_word(c.by),
                                     0),
                  0u)
            << trace.back();
        // This user's note says the wait ended, dated a second back so a
        // note of the other user can come after it.
        std::optional<PortNote> mine;
        {
            std::ifstream in(note_path());
            std::string text;
            std::getline(in, text);
            mine = parse_port_note(text);
        }
        ASSERT_TRUE(mine.has_value());
        EXPECT_FALSE(mine->arriving);
        mine->written_ms = word_ms;
        mine->last_byte_ms = word_ms;
        write_text(note_path(), format_port_note(*mine));
        if (c.other_after_word_ms > 0) {
            ASSERT_NO_FATAL_FAILURE(write_others(word_ms + c.other_after_word_ms));
        }
        // The other user's note is untouched and still arriving.
        std::ifstream others(other_path);
        std::string other_text;
        std::getline(others, other_text);
        const std::optional<PortNote> other = parse_port_note(other_text);
        ASSERT_TRUE(other.has_value());
        EXPECT_TRUE(other->arriving);
        // A later run of this user.
        PrinterLine later(link(), limits(), notified);
        ASSERT_TRUE(later.reopen());
        EXPECT_EQ(later.earlier_reading_arriving(), c.followed_later);
    }
}

// A notes directory that cannot be trusted or written: no note is kept, the
// operator is told, and the line listens before the first command for a
// resend of a frame nobody answered.
TEST_F(NotedLine, WithoutNotesTheOperatorIsToldAndTheLineListensFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    struct Case {
        const char *what;
        uid_t owner;
        mode_t mode;
    } const cases[] = {
        {"owned by another user", 65534, 01777},
        {"open to all, not sticky", 0, 0777},
    };
    CaptureLimits short_listen = limits();
    short_listen.listen_without_notes = 300ms;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(port_note_directory());
        std::filesystem::create_directories(port_note_directory());
        ASSERT_EQ(::chown(port_note_directory().c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(port_note_directory().c_str(), c.mode), 0);
        {
            // Quiet: the listening ends with its window.
            PrinterLine line(link(), short_listen, notified);
            ASSERT_TRUE(line.reopen());
            EXPECT_NE(line.note_warning(), "");
            // A command waits; no reading is known to arrive yet.
            EXPECT_TRUE(line.settle_earlier_reading());
            EXPECT_FALSE(line.earlier_reading_arriving());
            std::this_thread::sleep_for(400ms);
            EXPECT_FALSE(line.settle_earlier_reading());
        }
        {
            // A resend within the window: that reading is followed to its end.
            PrinterLine line(link(), short_listen, notified);
            ASSERT_TRUE(line.reopen());
            pieces = {"abc\r\n"};
            line.take_stray();
            std::this_thread::sleep_for(400ms);
            EXPECT_TRUE(line.settle_earlier_reading()) << "the listening window cut the reading short";
            EXPECT_EQ(line.earlier_silence_limit(), std::chrono::steady_clock::duration(60s));
        }
        EXPECT_TRUE(std::filesystem::is_empty(port_note_directory()));
    }
}

TEST_F(NotedLine, ANoteCannotMakeARunWaitLongerThanItsOwnSilenceLimit) {
    const PortNote note = arriving_note(86400000);  // a day
    ASSERT_TRUE(write_port_note(test_port(), note));
    PrinterLine line(link(), limits(), notified);
    ASSERT_TRUE(line.reopen());
    EXPECT_TRUE(line.earlier_reading_arriving());
    EXPECT_EQ(line.earlier_silence_limit(), std::chrono::steady_clock::duration(60s));
}

TEST_F(NotedLine, APlantedLinkOrAForeignFileIsNoNote) {
    const PortNote note = arriving_note(60000);
    // A link at the note's name to a note elsewhere is not read...
    write_text((dir.path() / "planted").string(), format_port_note(note));
    std::filesystem::create_directories(port_note_directory());
    std::filesystem::create_symlink(dir.path() / "planted", note_path());
    {
        PrinterLine line(link(), limits(), notified);
        ASSERT_TRUE(line.reopen());
        EXPECT_FALSE(line.earlier_reading_arriving());
    }
    // ... nor a note under another user's name that this user owns.
    std::filesystem::remove(note_path());
    write_text(port_note_directory() + "/" + note_name(test_port(), geteuid() + 1), format_port_note(note));
    PrinterLine line(link(), limits(), notified);
    ASSERT_TRUE(line.reopen());
    EXPECT_FALSE(line.earlier_reading_arriving());
    // And writing its own note never went through the planted link.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "planted"), format_port_note(note).size());
}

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
        EXPECT_FALSE(dir.exists(kLegacyEarlierReadingNote));
        // Followed, it is now the port's note, for a run in any directory.
        EXPECT_EQ(read_port_note(test_port()).has_value(), c.followed);
    }
}

// A run that leaves a reading midway takes everything the printer counts as
// received before its link closes. Here the printer sends the frame with
// the reading's end marker just after the run's last look: a link that
// still answered would take it, and the run, never seeing it, would leave
// a note that keeps the next run waiting out the silence limit for a
// reading that had ended. Either the printer has no answer for that frame
// (it sends it again to the next run, and the note stands at the place
// before it), or the run saw the end and leaves no reading arriving.
TEST(ClosingLine, EveryFrameThePrinterCountsAsReceivedIsTakenBeforeTheNote) {
    emu::Printer printer;
    settle_port_note(printer.slave_path());  // a note an earlier test left on this pty's number
    LinkCalls calls = library_link({printer.slave_path(), "9600"});
    const auto fetch = calls.fetch;
    bool closing = false;
    std::optional<emu::Printer::Outcome> end_frame;
    calls.fetch = [&](void *buffer, int capacity, int seconds) {
        const int taken = fetch(buffer, capacity, seconds);
        if (taken == 0 && closing && !end_frame)
            end_frame = printer.send_message("fim\r\n+", {.max_sends = 1, .answer_timeout = 500ms});
        return taken;
    };
    std::atomic<int> notified{0};
    PrinterLine line(calls, CaptureLimits{}, notified);
    ASSERT_TRUE(line.reopen());
    ASSERT_EQ(printer.send_message(">1inicio\r\n"), emu::Printer::Outcome::Acked);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!line.earlier_reading_arriving() && std::chrono::steady_clock::now() < deadline) line.take_stray();
    ASSERT_TRUE(line.earlier_reading_arriving());

    closing = true;
    line.close_leaving_note();
    ASSERT_TRUE(end_frame.has_value()) << "the closing line never looked";
    const std::optional<PortNote> note = read_port_note(printer.slave_path());
    if (*end_frame == emu::Printer::Outcome::Acked) {
        EXPECT_FALSE(note && note->arriving) << "the end marker the printer delivered was lost with the link";
    } else {
        EXPECT_EQ(*end_frame, emu::Printer::Outcome::Unanswered);
        ASSERT_TRUE(note.has_value());
        EXPECT_TRUE(note->arriving);
        EXPECT_EQ(note->parser, "T");
    }
    settle_port_note(printer.slave_path());
}

}  // namespace

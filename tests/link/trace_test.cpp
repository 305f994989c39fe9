// The line trace (QVCOM_RASTRO): a reading's trace holds the command, every
// frame of the printer with the answer it got, and the lone bytes; the file
// is never reached through a planted link; a trace that cannot be opened or
// written leaves the link working.
#include "link_fixture.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr const char *kCommand = "*15|TXT|CPWIN";

std::string hex(const Bytes &bytes) {
    std::string text;
    char two[4];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(two, sizeof two, " %02X", byte);
        text += two;
    }
    return text;
}

Bytes from_hex(const std::string &text) {
    Bytes bytes;
    std::istringstream in(text);
    unsigned value;
    while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

// One trace line: milliseconds, direction and the rest.
struct TraceLine {
    double ms = 0;
    std::string direction;
    std::string rest;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "<spaces><digits>.<3 digits> <direction> <rest>", the direction one of
// "->", "<-", "--" and "#". (Parsed by hand: std::regex trips g++ 12's
// maybe-uninitialized warning in optimised sanitizer builds.)
std::optional<TraceLine> parse_line(const std::string &text) {
    std::size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos) return std::nullopt;
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start || i + 4 >= text.size() || text[i] != '.') return std::nullopt;
    for (std::size_t k = i + 1; k <= i + 3; ++k)
        if (!is_digit(text[k])) return std::nullopt;
    i += 4;
    if (text[i] != ' ') return std::nullopt;
    const std::size_t space = text.find(' ', i + 1);
    if (space == std::string::npos) return std::nullopt;
    TraceLine line;
    line.ms = std::stod(text.substr(start, i - start));
    line.direction = text.substr(i + 1, space - i - 1);
    if (line.direction != "->" && line.direction != "<-" && line.direction != "--" && line.direction != "#")
        return std::nullopt;
    line.rest = text.substr(space + 1);
    return line;
}

std::vector<TraceLine> parse(const std::string &trace) {
    std::vector<TraceLine> lines;
    std::istringstream in(trace);
    for (std::string text; std::getline(in, text);) {
        const std::optional<TraceLine> line = parse_line(text);
        if (!line) {
            ADD_FAILURE() << "not a trace line: " << text;
            continue;
        }
        lines.push_back(*line);
    }
    return lines;
}

// The bytes as the trace shows them beside their hex: printable ones as
// they stand, the others as ".".
std::string printable(const Bytes &bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
    return text;
}

// A printer frame's line, "quadro XX XX ... \"text\" : ACK enviado" (or
// NAK), the bytes in upper-case hex, then as text: the bytes' hex
// (" XX XX ...") and the answer. Null when the text does not match the bytes.
std::optional<std::pair<std::string, std::string>> parse_frame(const std::string &rest) {
    static const std::string kHead = "quadro";
    for (const char *answer : {"ACK", "NAK"}) {
        const std::string tail = std::string(" : ") + answer + " enviado";
        if (rest.size() <= kHead.size() + tail.size() || rest.compare(0, kHead.size(), kHead) != 0 ||
            rest.compare(rest.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string middle = rest.substr(kHead.size(), rest.size() - kHead.size() - tail.size());
        // " XX" per byte, then " \"", one character per byte and "\"".
        if (middle.size() < 3 || (middle.size() - 3) % 4 != 0) return std::nullopt;
        const std::size_t count = (middle.size() - 3) / 4;
        const std::string bytes = middle.substr(0, 3 * count);
        for (std::size_t k = 0; k < bytes.size(); k += 3) {
            const auto hex_digit = [](char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); };
            if (bytes[k] != ' ' || !hex_digit(bytes[k + 1]) || !hex_digit(bytes[k + 2])) return std::nullopt;
        }
        if (middle.substr(3 * count) != " \"" + printable(from_hex(bytes)) + "\"") return std::nullopt;
        return std::make_pair(bytes, std::string(answer));
    }
    return std::nullopt;
}

class TraceTest : public LinkFixture {
protected:
    void TearDown() override {
        LinkFixture::TearDown();
        ::unsetenv("QVCOM_RASTRO");
    }
    void trace_to(const std::filesystem::path &path) { ::setenv("QVCOM_RASTRO", path.c_str(), 1); }
    std::filesystem::path trace_path() const { return dir_.path() / "rastro.txt"; }

    // The link works: the printer's frame is acknowledged and delivered, and
    // a command is acknowledged.
    void expect_link_works() {
        EXPECT_EQ(printer_.send_message("teste"), emu::Printer::Outcome::Acked);
        ASSERT_TRUE(announcements.wait_total(5));
        EXPECT_EQ(take_delivered(), Bytes({'t', 'e', 's', 't', 'e'}));
        EXPECT_EQ(enviar_mensagem(kCommand), 1);
    }
};

// A whole reading, every frame refused once (wrong checksum) and then taken:
// from the trace alone one can see the command, its ACK, each frame of the
// printer as it stood on the line with the answer it got, and rebuild the
// reading.
TEST_F(TraceTest, ReadingTraceHoldsTheCommandThePrintersFramesAndTheAnswers) {
    emu::ReadingOptions reading;
    reading.text_size = 600;
    reading.frame_size = 100;
    reading.faults.corrupt_rate = 1.0;
    reading.faults.corrupt_sends = 1;
    printer_.enable_readings(reading);
    trace_to(trace_path());
    ASSERT_EQ(open_link(), 1);

    ASSERT_EQ(enviar_mensagem(kCommand), 1);
    ASSERT_TRUE(printer_.wait_reading_done(10s));
    ASSERT_TRUE(printer_.reading_reports().at(0).completed);
    destruir_interface();

    const std::vector<TraceLine> lines = parse(dir_.read("rastro.txt"));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].direction, "#");
    EXPECT_NE(lines[0].rest.find("ligacao aberta: COMX " + printer_.slave_path() + " 9600 bit/s"),
              std::string::npos);
    EXPECT_EQ(lines.back().rest, "ligacao fechada");

    // The command, then the printer's ACK.
    const Bytes command_frame = emu::encode_frame(Bytes(kCommand, kCommand + std::strlen(kCommand)), false);
    std::size_t i = 0;
    while (i < lines.size() && lines[i].direction != "->") ++i;
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(lines[i].rest, "quadro" + hex(command_frame) + " \"" + printable(command_frame) + "\" (envio 1 de 3)");
    EXPECT_EQ(printable(command_frame).substr(0, 1 + std::strlen(kCommand)), "." + std::string(kCommand));
    EXPECT_EQ(lines[i + 1].direction, "<-");
    EXPECT_EQ(lines[i + 1].rest, "ACK");

    // Every printer frame: its verdict is what its bytes deserve, the answer
    // written follows on the next line, and the accepted ones hold the reading.
    Bytes rebuilt;
    std::size_t acked = 0, refused = 0;
    for (std::size_t k = i + 2; k < lines.size(); ++k) {
        if (lines[k].direction != "<-") continue;
        const auto frame_line = parse_frame(lines[k].rest);
        if (!frame_line) continue;
        SCOPED_TRACE(lines[k].rest);
        const Bytes frame = from_hex(frame_line->first);
        const auto message = emu::decode_printer_frame(frame);
        EXPECT_EQ(frame_line->second, message ? "ACK" : "NAK");
        ASSERT_LT(k + 1, lines.size());
        EXPECT_EQ(lines[k + 1].direction, "->");
        EXPECT_EQ(lines[k + 1].rest, frame_line->second);
        EXPECT_GE(lines[k + 1].ms, lines[k].ms);
        if (message) {
            ++acked;
            rebuilt.insert(rebuilt.end(), message->begin(), message->end());
        } else {
            ++refused;
        }
    }
    const auto report = printer_.reading_reports().at(0);
    EXPECT_EQ(acked, report.frames);
    EXPECT_EQ(refused, report.naks);
    EXPECT_EQ(rebuilt, printer_.reading_stream(kCommand));
}

// What the printer sends outside good frames has a line of its own.
TEST_F(TraceTest, LoneBytesNoiseAndBrokenFramesEachGetALine) {
    trace_to(trace_path());
    ASSERT_EQ(open_link(), 1);
    struct Case {
        const char *name;
        Bytes line;
        std::string traced;
    };
    const Case cases[] = {
        {"lone NAK", {0x15}, "NAK"},
        {"lone ACK", {0x06}, "ACK"},
        {"noise between frames", {0x41, 0x7F, 0xFF}, "ruido 41 7F FF \"A..\""},
        {"ACK inside a frame", {0x02, 0x41, 0x06}, "quadro descartado 02 41 06 \".A\" (ACK no meio do quadro)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        announcements.clear();
        printer_.send_raw(c.line);
        // Once this frame is announced, the bytes before it went through the
        // receive thread and the frame's own lines are written (the manager
        // traces before it delivers).
        printer_.send_raw(Bytes{0x02, 0x5A, 0x03, 0x5F});
        ASSERT_TRUE(announcements.wait_total(1));
        const std::vector<TraceLine> lines = parse(dir_.read("rastro.txt"));
        ASSERT_GE(lines.size(), 3u);
        // ... the case's line, the marker frame with its ACK.
        EXPECT_EQ(lines[lines.size() - 3].direction, "<-");
        EXPECT_EQ(lines[lines.size() - 3].rest, c.traced);
        EXPECT_EQ(lines[lines.size() - 2].rest, "quadro 02 5A 03 5F \".Z._\" : ACK enviado");
        EXPECT_EQ(lines[lines.size() - 1].rest, "ACK");
    }
}

// After the program ended reception, a frame of the printer gets no answer,
// and its line says why.
TEST_F(TraceTest, AFrameLeftUnansweredAfterReceptionEndedSaysWhy) {
    trace_to(trace_path());
    ASSERT_EQ(open_link(), 1);
    ASSERT_EQ(end_reception(), 1);
    EXPECT_EQ(printer_.send_message("Z", {.max_sends = 1, .answer_timeout = 300ms}),
              emu::Printer::Outcome::Unanswered);
    destruir_interface();
    const std::vector<TraceLine> lines = parse(dir_.read("rastro.txt"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].direction, "<-");
    EXPECT_EQ(lines[lines.size() - 2].rest, "quadro 02 5A 03 5F \".Z._\" : sem resposta (recepcao encerrada)");
    EXPECT_EQ(lines.back().rest, "ligacao fechada");
}

// A name planted by someone else is never followed: the file it points at
// stays as it was, and the link works without a trace.
TEST_F(TraceTest, TraceIsNeverWrittenThroughAPlantedName) {
    const auto target = dir_.path() / "alvo.txt";
    dir_.write("alvo.txt", "intocado\n");
    struct Case {
        const char *name;
        std::function<void(const std::filesystem::path &)> plant;
    };
    const Case cases[] = {
        {"symbolic link", [&](const auto &trace) { std::filesystem::create_symlink(target, trace); }},
        {"hard link", [&](const auto &trace) { std::filesystem::create_hard_link(target, trace); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        announcements.clear();
        std::filesystem::remove(trace_path());
        c.plant(trace_path());
        trace_to(trace_path());
        ASSERT_EQ(open_link(), 1);
        expect_link_works();
        destruir_interface();
        EXPECT_EQ(dir_.read("alvo.txt"), "intocado\n");
    }
}

// A trace file of another user (left world-writable in a shared directory)
// is not appended to: the reading's text would land in their file.
TEST_F(TraceTest, AnotherUsersTraceFileIsLeftUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
    dir_.write("rastro.txt", "de outro usuario\n");
    ASSERT_EQ(::chmod(trace_path().c_str(), 0666), 0);
    ASSERT_EQ(::chown(trace_path().c_str(), 65534, 65534), 0);
    trace_to(trace_path());
    ASSERT_EQ(open_link(), 1);
    expect_link_works();
    destruir_interface();
    EXPECT_EQ(dir_.read("rastro.txt"), "de outro usuario\n");
}

// A trace that cannot be opened, or whose writes fail, costs the trace only.
TEST_F(TraceTest, TraceThatCannotBeWrittenLeavesTheLinkWorking) {
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
    const std::filesystem::path cannot_open[] = {
        dir_.path() / "sem-pasta" / "rastro.txt",  // no such directory
        dir_.path(),                               // a directory
        dir_.path() / "fifo",                      // a FIFO nobody reads: must not block the opening
        "/dev/full",                               // a device
    };
    for (const auto &path : cannot_open) {
        SCOPED_TRACE(path.string());
        announcements.clear();
        trace_to(path);
        ASSERT_EQ(open_link(), 1);
        expect_link_works();
        destruir_interface();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "sem-pasta"));

    // Opened, then every write fails (EFBIG: the file may not grow past
    // its header; the signal ignored, as a program may do).
    announcements.clear();
    trace_to(trace_path());
    ASSERT_EQ(open_link(), 1);
    const auto header_size = std::filesystem::file_size(trace_path());
    ASSERT_GT(header_size, 0u);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit unlimited = limit;
    limit.rlim_cur = header_size;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    expect_link_works();
    destruir_interface();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
    EXPECT_EQ(std::filesystem::file_size(trace_path()), header_size);

    // A file size limit already in force, with SIGXFSZ left to end the
    // program: only lines that fit are appended, and the program lives on.
    announcements.clear();
    dir_.write("cheio.txt", std::string(100, 'x'));
    trace_to(dir_.path() / "cheio.txt");
    limit.rlim_cur = 150;  // less than the header
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    ASSERT_EQ(open_link(), 1);
    expect_link_works();
    destruir_interface();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    const std::string kept = dir_.read("cheio.txt");
    EXPECT_LE(kept.size(), 150u);
    EXPECT_TRUE(kept.starts_with(std::string(100, 'x')) && kept.ends_with("\n")) << kept;
}

}  // namespace

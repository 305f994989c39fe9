// Generated readings: their records carry exactly the text a capture must
// write, and they reach a host intact through the line's faults.
#include <gtest/gtest.h>

#include <algorithm>

#include "host_side.h"
#include "printer_emulator.h"

namespace {

using namespace std::chrono_literals;
using host_side::Bytes;
using host_side::bytes_of;
using host_side::Line;

// A reader of the records written from their description, not from the
// emulator: "!" + 11 header bytes, or 14 when bytes 2-4 after it are "217"
// (then bytes 12-14 are the progress digits); ">" + 1 header byte; "+" ends.
struct Parsed {
    // Every byte outside a header and the end marker, in stream order.
    std::string text;
    // The three-digit values read from progress headers, in the order they came.
    std::vector<int> progress;
    // Counts '!', '>' and '+' found inside skipped headers. A reader that scanned for markers
    // instead of skipping fixed lengths would misread these.
    int marker_bytes_in_headers = 0;
    bool ended = false;
    std::size_t bytes_after_end = 0;
};

// Walks the stream by marker. '!' skips 11 header bytes, or 14 when bytes 2-4 after it read "217",
// in which case bytes 12-14 are the progress digits. '>' skips one byte, '+' stops the walk, and
// any other byte is text. Example: '!' at 0 with "050" at 12-14 records 50 and resumes at 15.
Parsed parse_records(const Bytes &s) {
    Parsed p;
    auto skip_header = [&](std::size_t from, std::size_t n) {
        for (std::size_t k = from; k < from + n && k < s.size(); ++k)
            p.marker_bytes_in_headers += s[k] == '!' || s[k] == '>' || s[k] == '+';
        return from + n;
    };
    for (std::size_t i = 0; i < s.size();) {
        const std::uint8_t b = s[i];
        if (b == '+') {
            p.ended = true;
            p.bytes_after_end = s.size() - i - 1;
            break;
        }
        if (b == '!') {
            // i + 14 < size guarantees the digits exist; a shorter tail is treated as a plain
            // 11-byte header.
            const bool progress = i + 14 < s.size() && s[i + 2] == '2' && s[i + 3] == '1' && s[i + 4] == '7';
            if (progress) {
                p.progress.push_back((s[i + 12] - '0') * 100 + (s[i + 13] - '0') * 10 + (s[i + 14] - '0'));
                // skip_header returns i + 12, and the extra 3 step past the digits to i + 15.
                i = skip_header(i + 1, 11) + 3;
            } else {
                i = skip_header(i + 1, 11);
            }
        } else if (b == '>') {
            i = skip_header(i + 1, 1);
        } else {
            p.text.push_back(static_cast<char>(b));
            ++i;
        }
    }
    return p;
}

// One command of each reading kind: ranges by number and by date, both document readings, an X
// reading and *19.
const char *const kCommands[] = {"*17|0000|9999|C|TXT|CPWIN", "*17|0005|0012|S|TXT|CPWIN",
                                 "*18|01/01/2004|5/3/2006|C|TXT|CPWIN", "*44|TXT|CPWIN",
                                 "*45|01/02/06|5/3/2006|TXT|CPWIN", "*15|TXT|CPWIN", "*19|TXT|CPWIN"};

// For every option variant and command, the parsed stream must give back reading_text and end in
// '+' with nothing after it. The text must reach text_size and be printable ASCII plus CR/LF.
// Progress must rise to 100 when enabled, and markers appear in headers only when asked for.
TEST(Readings, RecordsCarryExactlyTheText) {
    struct Variant {
        const char *name;
        emu::ReadingOptions options;
    };
    const Variant variants[] = {
        {"defaults", {}},
        {"no progress, LF", {.text_size = 3000, .progress_records = false, .crlf = false}},
        {"clean headers", {.text_size = 2000, .marker_bytes_in_headers = false, .seed = 9}},
        {"large", {.text_size = 50000, .seed = 3}},
    };
    for (const auto &v : variants) {
        for (const char *command : kCommands) {
            SCOPED_TRACE(std::string(v.name) + " " + command);
            const std::string text = emu::reading_text(command, v.options);
            const Parsed p = parse_records(emu::reading_stream(command, v.options));
            EXPECT_EQ(p.text, text);
            EXPECT_TRUE(p.ended);
            EXPECT_EQ(p.bytes_after_end, 0u);
            EXPECT_GE(text.size(), v.options.text_size);
            EXPECT_EQ(text.find_first_of("!>+"), std::string::npos);
            EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
                return (c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n';
            }));
            // CR appears only with crlf on; otherwise lines end in a bare LF.
            EXPECT_EQ(text.find('\r') != std::string::npos, v.options.crlf);
            if (v.options.progress_records) {
                ASSERT_FALSE(p.progress.empty());
                EXPECT_TRUE(std::is_sorted(p.progress.begin(), p.progress.end()));
                EXPECT_EQ(p.progress.back(), 100);
            } else {
                EXPECT_TRUE(p.progress.empty());
            }
            EXPECT_EQ(p.marker_bytes_in_headers > 0, v.options.marker_bytes_in_headers);
        }
    }
    EXPECT_NE(emu::reading_text("*15|TXT|CPWIN", {}).find("LEITURA X"), std::string::npos);
    EXPECT_NE(emu::reading_text("*17|0000|9999|C|TXT|CPWIN", {}).find("TOTALIZADOR") , std::string::npos);
    EXPECT_NE(emu::reading_text("*15|TXT|CPWIN", {}), emu::reading_text("*19|TXT|CPWIN", {}));
    // The same command and options always yield the same text.
    EXPECT_EQ(emu::reading_text("*44|TXT|CPWIN", {}), emu::reading_text("*44|TXT|CPWIN", {}));
}

// Plays the host: ACKs every good frame, NAKs bad ones, keeps the messages.
struct HostCapture {
    // The decoded messages of the good frames, joined in arrival order.
    Bytes stream;
    int naks_sent = 0;
    // Frames the cutter dropped for an ACK or NAK inside them or for outgrowing kMaxFrame.
    int frames_dropped = 0;
    bool hung_up = false;
};

// Reads in 100 ms slices until the deadline or a hangup. Each complete frame that decodes is
// appended and ACKed; any other frame draws a NAK.
HostCapture capture(Line &host, const emu::Printer &printer, std::chrono::milliseconds limit = 20s) {
    HostCapture c;
    host_side::FrameCutter cutter;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const Bytes got = host.read_some(100ms, &c.hung_up);
        if (c.hung_up) break;
        if (got.empty()) {
            // Only a quiet slice ends the capture once the printer reports the reading done, so
            // bytes still in flight are read first.
            if (printer.wait_reading_done(0ms)) break;
            continue;
        }
        for (const Bytes &frame : cutter.feed(got)) {
            if (const auto message = emu::decode_printer_frame(frame)) {
                c.stream.insert(c.stream.end(), message->begin(), message->end());
                host.write_byte(emu::ACK);
            } else {
                host.write_byte(emu::NAK);
                ++c.naks_sent;
            }
        }
    }
    c.frames_dropped = cutter.dropped();
    return c;
}

struct LineCase {
    const char *name;
    emu::Options printer;
    emu::ReadingOptions reading;
};

TEST(Readings, ReachTheHostIntactThroughFaults) {
    emu::Faults noisy;
    noisy.seed = 11;
    noisy.corrupt_rate = 0.3;
    noisy.corrupt_sends = 2;
    noisy.nak_burst_rate = 0.3;
    noisy.garbage_rate = 0.3;
    noisy.oversize_rate = 0.15;
    noisy.ack_inside_rate = 0.15;
    noisy.bit_flip_rate = 0.0005;
    const LineCase cases[] = {
        {"clean, small frames", {}, {.text_size = 4000, .frame_size = 100}},
        {"clean, largest frames", {.speed = B115200}, {.text_size = 20000, .frame_size = 1200, .seed = 2}},
        {"faults", {}, {.text_size = 8000, .max_sends = 8, .answer_timeout = 150ms, .faults = noisy}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        emu::Printer printer(c.printer);
        printer.enable_readings(c.reading);
        // The host opens at the printer's speed; at any other speed its bytes would be ignored.
        Line host(printer.slave_path(), c.printer.speed);
        const std::string command = "*15|TXT|CPWIN";
        host.write(emu::encode_frame(bytes_of(command), false));
        const HostCapture got = capture(host, printer);
        ASSERT_TRUE(printer.wait_reading_done(1s));
        EXPECT_EQ(parse_records(got.stream).text, printer.expected_reading(command));
        // Despite the faults, the captured stream equals the stream the printer meant to send,
        // byte for byte.
        EXPECT_EQ(got.stream, printer.reading_stream(command));
        EXPECT_EQ(printer.commands(), std::vector<std::string>{command});
        const auto reports = printer.reading_reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].completed) << reports[0].ended_by;
        EXPECT_EQ(reports[0].frames_acked, reports[0].frames);
        // Each NAK the host wrote is counted by the printer, so the two tallies match.
        EXPECT_EQ(reports[0].naks, static_cast<std::size_t>(got.naks_sent));
        // With corruption on, the host must have refused and dropped frames, and the printer must
        // have resent some of them.
        if (c.reading.faults.corrupt_rate > 0) {
            EXPECT_GT(got.naks_sent, 0);
            EXPECT_GT(got.frames_dropped, 0);
            EXPECT_GT(reports[0].sends, reports[0].frames);
        } else {
            EXPECT_EQ(reports[0].sends, reports[0].frames);
        }
    }
}

// At each frame size, every frame stays within kMaxFrame on the wire and every message within
// frame_size. Records must spill across frames, and ESC must appear in the coded bytes.
TEST(Readings, FramesStayWithinTheLimitsAndSplitRecords) {
    for (std::size_t frame_size : {100u, 256u, 1200u}) {
        SCOPED_TRACE(frame_size);
        emu::ReadingOptions options{.text_size = 30000, .frame_size = frame_size};
        emu::Printer printer({.speed = B115200});
        printer.enable_readings(options);
        Line host(printer.slave_path(), B115200);
        host.write(emu::encode_frame(bytes_of("*44|TXT|CPWIN"), false));
        host_side::FrameCutter cutter;
        Bytes stream;
        std::size_t frames = 0, unmarked_starts = 0, coded_runs = 0;
        // Stops when the reading is done or after 1 s with no bytes.
        while (!printer.wait_reading_done(0ms)) {
            const Bytes got = host.read_some(1s);
            if (got.empty()) break;
            for (const Bytes &frame : cutter.feed(got)) {
                EXPECT_LE(frame.size(), emu::kMaxFrame);
                const auto message = emu::decode_printer_frame(frame);
                ASSERT_TRUE(message.has_value());
                EXPECT_LE(message->size(), frame_size);
                ++frames;
                // A message that does not start with '!' or '>' continues a record from the frame
                // before it.
                unmarked_starts += message->front() != '!' && message->front() != '>';
                coded_runs += std::count(frame.begin(), frame.end(), emu::ESC);
                stream.insert(stream.end(), message->begin(), message->end());
                host.write_byte(emu::ACK);
            }
        }
        EXPECT_EQ(parse_records(stream).text, printer.expected_reading("*44|TXT|CPWIN"));
        EXPECT_GT(frames, 1u);
        EXPECT_GT(unmarked_starts, 0u);  // records run on into the next frame
        EXPECT_GT(coded_runs, 0u);
    }
}

TEST(Readings, PacedAtTheLineRate) {
    emu::Printer printer({.speed = B38400, .paced = true});
    printer.enable_readings({.text_size = 3000});
    Line host(printer.slave_path(), B38400);
    const auto start = std::chrono::steady_clock::now();
    host.write(emu::encode_frame(bytes_of("*19|TXT|CPWIN"), false));
    const HostCapture got = capture(host, printer);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(parse_records(got.stream).text, printer.expected_reading("*19|TXT|CPWIN"));
    // Each byte takes 10 bit-times: the coded stream cannot arrive sooner.
    std::size_t wire_bytes = 0;
    // Encodes the expected stream in 256-byte parts with true, and the sizes of the resulting
    // frames give the wire bytes the reading needs at least.
    for (const auto &f : [&] {
             const auto stream = printer.reading_stream("*19|TXT|CPWIN");
             std::vector<Bytes> frames;
             for (std::size_t i = 0; i < stream.size(); i += 256) {
                 const Bytes part(stream.begin() + i, stream.begin() + std::min(stream.size(), i + 256));
                 frames.push_back(emu::encode_frame(part, true));
             }
             return frames;
         }())
        wire_bytes += f.size();
    // Ten bit-times per byte at 38400 bps: 1000 wire bytes take 1000 × 10,000,000 / 38400 ≈
    // 260,417 µs. 5 ms of slack is allowed.
    EXPECT_GE(elapsed, std::chrono::microseconds(wire_bytes * 10'000'000 / 38400) - 5ms);
    EXPECT_LT(elapsed, 20s);
}

// Silence for good from frame 3 must end the report as "silence", and a hangup at frame 2 as
// "hangup". In both cases the reading is incomplete, and the frames ACKed equal the frame number
// where it stopped.
TEST(Readings, StopShortAsTold) {
    struct Case {
        const char *name;
        emu::Faults faults;
        const char *ended_by;
    };
    emu::Faults silence;
    silence.silence_at_frame = 3;
    silence.silence_for = emu::kForever;
    emu::Faults hangup;
    hangup.hangup_at_frame = 2;
    const Case cases[] = {{"silence for good", silence, "silence"}, {"hang-up", hangup, "hangup"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        emu::Printer printer;
        printer.enable_readings({.text_size = 4000, .frame_size = 100, .faults = c.faults});
        Line host(printer.slave_path(), B9600);
        host.write(emu::encode_frame(bytes_of("*15|TXT|CPWIN"), false));
        // The 5 s limit bounds the capture, since endless silence brings neither more bytes nor a
        // hangup.
        const HostCapture got = capture(host, printer, 5s);
        ASSERT_TRUE(printer.wait_reading_done(1s));
        const auto report = printer.reading_reports().at(0);
        EXPECT_FALSE(report.completed);
        EXPECT_EQ(report.ended_by, c.ended_by);
        EXPECT_FALSE(parse_records(got.stream).ended);
        EXPECT_EQ(got.hung_up, c.faults.hangup_at_frame.has_value());
        // Expects 2 for the hangup case and, when there is no hangup, 3 for the silence case.
        EXPECT_EQ(report.frames_acked, c.faults.hangup_at_frame.value_or(c.faults.silence_at_frame.value_or(0)));
    }
}

// Half the sends trickle out in pieces 2 ms apart, and frame 1 is held back 200 ms. Elapsed time
// of at least 200 ms shows the pause happened, yet the text arrives whole.
TEST(Readings, TrickleAndPauseStillDeliver) {
    emu::Faults slow;
    slow.trickle_rate = 0.5;
    slow.trickle_interval = 2ms;
    slow.silence_at_frame = 1;
    slow.silence_for = 200ms;
    emu::Printer printer;
    printer.enable_readings({.text_size = 500, .frame_size = 100, .faults = slow});
    Line host(printer.slave_path(), B9600);
    const auto start = std::chrono::steady_clock::now();
    host.write(emu::encode_frame(bytes_of("*45|01/02/06|5/3/2006|TXT|CPWIN"), false));
    const HostCapture got = capture(host, printer);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(parse_records(got.stream).text, printer.expected_reading("*45|01/02/06|5/3/2006|TXT|CPWIN"));
    EXPECT_TRUE(printer.reading_reports().at(0).completed);
}

TEST(Readings, OnlyReadingCommandsStartOne) {
    emu::Printer printer;
    Line host(printer.slave_path(), B9600);
    host.write(emu::encode_frame(bytes_of("*15|TXT|CPWIN"), false));  // readings still off
    // Asking for two bytes but getting a lone ACK shows no reading frame followed within 300 ms.
    EXPECT_EQ(host.read_exactly(2, 300ms), Bytes{emu::ACK});
    printer.enable_readings({});
    host.write(emu::encode_frame(bytes_of("*46"), false));
    EXPECT_EQ(host.read_exactly(2, 300ms), Bytes{emu::ACK});
    printer.script_answers({emu::Answer::Nak});
    host.write(emu::encode_frame(bytes_of("*15|TXT|CPWIN"), false));  // refused: no reading
    // A refused reading command answers only NAK and starts no reading.
    EXPECT_EQ(host.read_exactly(2, 300ms), Bytes{emu::NAK});
    EXPECT_FALSE(printer.wait_reading_done(0ms));
    EXPECT_TRUE(emu::is_reading_command("*18|01/01/2004|5/3/2006|C|TXT|CPWIN"));
    EXPECT_FALSE(emu::is_reading_command("*46"));
}

}  // namespace

// printer_emulator.h - a fiscal printer on the far end of a pseudo-terminal pair.
//
// Principles of operation: a Printer owns one pty pair (master + slave) and
// plays the printer on the master while the code under test opens the slave
// path like a serial port. One worker thread blocks in poll() on the master
// and an eventfd: it cuts the host's frames out of the byte stream, records
// them, and answers each one as scripted. A second thread streams readings
// (stop-and-wait, one frame at a time) when the host asks for one. Test
// threads may send frames of their own. The wire format is implemented here
// on its own, never through the library under test, so the two check each
// other.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu {

inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t DLE = 0x10;
inline constexpr std::uint8_t ESC = 0x1B;

// Largest frame either side accepts, STX through checksum; also the largest
// decoded message the host can take from one frame.
inline constexpr std::size_t kMaxFrame = 1200;

// ---- Wire format -------------------------------------------------------------

// True for the eleven byte values that travel as DLE, value - 128 inside a body.
bool needs_escape(std::uint8_t byte);

// Sum of the bytes modulo 256 (the checksum covers STX through ETX).
std::uint8_t checksum(std::span<const std::uint8_t> bytes);

// Frames a message as the printer does: STX, body, ETX, checksum. The body
// escapes the eleven control values; with run_length, a run of k = 3..224
// equal bytes that need no escape is sent as x, ESC, k - 1 + 32. Without
// run_length this is exactly the host's framing too, so tests use it to build
// host frames. No size limit is applied: callers keep frames within kMaxFrame
// (or exceed it on purpose).
std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> message, bool run_length);

// Checks a frame as the host sends it (STX first, ETX second to last, checksum
// last, every byte that must be escaped escaped, every DLE followed by an
// escaped value) and returns its message; nullopt when malformed. An empty
// body gives an empty message.
std::optional<std::vector<std::uint8_t>> decode_frame(std::span<const std::uint8_t> frame);

// Decodes a frame as the host must read a printer frame: STX/ETX/checksum by
// position, DLE pairs, ESC run-length pairs (a pair on the last body place
// takes the ETX as its second byte). nullopt when the frame is rejected or
// the message would exceed kMaxFrame. For tests of encode_frame.
std::optional<std::vector<std::uint8_t>> decode_printer_frame(std::span<const std::uint8_t> frame);

// Line rate of a termios speed constant in bit/s (0 for unknown constants).
unsigned bits_per_second(speed_t speed);

// ---- Emulated printer --------------------------------------------------------

// How the printer answers one host frame.
enum class Answer {
    Ack,              // ACK at once
    Nak,              // NAK at once
    Silent,           // nothing
    Garbage,          // a few bytes that are neither ACK, NAK, STX nor ETX
    AckAfterGarbage,  // those bytes, then ACK
    AckLate,          // ACK after Options::late_ack (after the host's window)
};

struct Options {
    speed_t speed = B9600;                  // the printer's own line speed
    bool paced = false;                     // send frames at the line rate (10 bit-times a byte)
    std::chrono::milliseconds late_ack{6000};  // delay of Answer::AckLate
};

// Faults injected into a reading stream. Rates are per frame of the reading
// (bit_flip_rate: per byte on the wire); draws come from `seed`, so a run is
// reproducible. All off by default.
struct Faults {
    std::uint64_t seed = 1;
    double corrupt_rate = 0;      // the frame's first `corrupt_sends` sends carry a wrong checksum
    int corrupt_sends = 1;        //   (the host NAKs them; the printer resends)
    double nak_burst_rate = 0;    // a burst of 3-20 lone NAK bytes before the frame
    double garbage_rate = 0;      // 1-40 bytes of line noise before the frame
    bool garbage_control_bytes = false;  // the noise may hold STX, ETX, ACK, NAK too
    double bit_flip_rate = 0;     // per byte sent in a frame: one random bit flipped
    double oversize_rate = 0;     // an overlong frame (1300 bytes before its ETX) before the frame
    double ack_inside_rate = 0;   // the first send carries a raw ACK inside its body
    double trickle_rate = 0;      // the frame goes out one byte every trickle_interval
    std::chrono::milliseconds trickle_interval{100};
    std::optional<std::size_t> silence_at_frame;  // stop before this frame (0-based) ...
    std::chrono::milliseconds silence_for{0};     // ... for this long; kForever abandons the reading
    std::optional<std::size_t> hangup_at_frame;   // close the line halfway through this frame
};
inline constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

// What readings the printer streams and how.
struct ReadingOptions {
    std::size_t text_size = 6000;   // about this many bytes of reading text (ends at a line end)
    std::size_t frame_size = 256;   // message bytes per frame (clipped so a coded frame fits kMaxFrame)
    bool run_length = true;         // run-length code runs such as rows of "-"
    bool progress_records = true;   // "!" records with "217" and rising percentages
    bool marker_bytes_in_headers = true;  // header bytes may be "!", ">", "+" (a capture skips them)
    bool crlf = true;               // line ends CR LF (else LF)
    std::uint64_t seed = 1;         // the text and its layout follow from seed and command
    // The printer's serial, on the "FAB:" line that closes every reading
    // (two emulators with different serials are two printers); empty: no
    // such line at all.
    std::string serial = "BE091010100011223344";
    // With a history (days > 0), the fiscal memory and detail tape readings
    // (*17, *18, *44, *45) hold exactly the records of the printer's past
    // inside the asked range, and the X reading its current CRZ and COO:
    // one Z reduction a working day (Monday to Saturday, from 03/02/2020)
    // and 1-5 documents before each, all generated from `seed`.
    std::size_t history_days = 0;
    int max_sends = 3;              // sends of one frame before the printer gives the reading up
    // Wait for the host's answer to a frame; silence counts as a failed send and
    // the frame goes again. The line has no sequence numbers, so a host that was
    // only slow (its delivery pipe full until the application reads) gets the
    // frame twice: keep this well above the application's fetch cycle.
    std::chrono::milliseconds answer_timeout{3000};
    std::chrono::milliseconds start_delay{0};        // pause between the command's ACK and the first frame
    Faults faults{};
};

// True for the command texts that ask for a reading.
bool is_reading_command(const std::string &command);
// The reading text for a command under these options (what a correct capture
// writes to its file), and the message bytes that carry it: records with
// their headers, then the end marker "+", before framing.
std::string reading_text(const std::string &command, const ReadingOptions &options);
std::vector<std::uint8_t> reading_stream(const std::string &command, const ReadingOptions &options);

// The records of the printer's history, for checking what a reading holds.
struct HistoryRecord {
    unsigned number;  // CRZ of a Z reduction, COO of a document
    std::chrono::year_month_day date;
};
struct PrinterHistory {
    std::vector<HistoryRecord> reductions;  // CRZ 1..K in order
    std::vector<HistoryRecord> documents;   // COO 1..M in order
};
PrinterHistory printer_history(const ReadingOptions &options);
// The reading text of a command answered from the history; nullopt when the
// options hold none or the command does not read it.
std::optional<std::string> history_reading_text(const std::string &command, const ReadingOptions &options);
// A date as the printer takes it: dd/mm/aaaa, d/m/aaaa, dd/mm/aa (20aa) or
// ddmmaaaa; nullopt when it is no calendar date.
std::optional<std::chrono::year_month_day> parse_printer_date(const std::string &text);

// One reading the printer streamed (or tried to).
struct ReadingReport {
    std::string command;
    bool completed = false;     // every frame, the end marker's included, was acknowledged
    std::size_t frames = 0;     // frames of the reading
    std::size_t frames_acked = 0;
    std::size_t sends = 0;      // frame writes, resends included
    std::size_t naks = 0;       // NAKs the host answered
    std::size_t timeouts = 0;   // sends the host left unanswered
    std::string ended_by;       // "", "gave up", "silence", "hangup", "stopped"
    // When the last frame write ended (for a completed reading: the end
    // marker's frame was on the line).
    std::chrono::steady_clock::time_point last_write{};
};

class Printer {
public:
    explicit Printer(Options options = {});  // throws std::system_error when no pty can be had
    ~Printer();                              // stops and joins its threads, closes everything
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    // Path of the slave, e.g. "/dev/pts/7" (fits a ports.ini line).
    const std::string &slave_path() const;

    // The printer's own speed. Host bytes that arrive while the slave's
    // configured speed differs are recorded in raw_from_host() only and get no
    // answer; frames the printer would send then are not sent.
    void set_speed(speed_t speed);
    speed_t speed() const;

    void set_default_answer(Answer answer);      // how host frames are answered (default Ack)
    void script_answers(std::vector<Answer> answers);  // consumed one per host frame, then the default
    // A malformed host frame that would get Ack, AckAfterGarbage or AckLate
    // gets NAK instead (it still consumes its scripted answer).

    // Called on the worker thread with each well-formed host frame's text.
    void set_on_command(std::function<void(const std::string &)> on_command);

    // ---- What the host sent, as seen on the line ----
    std::vector<std::vector<std::uint8_t>> host_frames() const;    // STX..checksum, good and bad
    std::vector<std::vector<std::uint8_t>> host_messages() const;  // decoded bodies of well-formed frames
    std::vector<std::string> commands() const;                     // the same as text
    std::vector<std::uint8_t> host_answers() const;                // lone ACK/NAK bytes, in order
    std::vector<std::uint8_t> raw_from_host() const;               // every byte read from the line
    bool wait_host_frames(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_host_answers(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_raw_bytes(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear_records();  // forgets everything recorded so far

    // ---- Printer -> host ----
    enum class Outcome { Acked, Refused, Unanswered };
    struct SendOptions {
        bool run_length = false;
        int max_sends = 3;
        std::chrono::milliseconds answer_timeout{2000};
        bool resend_on_silence = true;  // an unanswered send counts as a failed one
    };
    // Frames the message, writes it and waits for the host's ACK, resending after
    // NAK (and silence, if asked) up to max_sends. Refused: the last answer was NAK.
    // The answer taken is the next lone ACK/NAK the host sends: do not run this
    // while a reading streams.
    Outcome send_message(std::span<const std::uint8_t> message, SendOptions options);
    Outcome send_message(std::span<const std::uint8_t> message);
    Outcome send_message(const std::string &text);
    Outcome send_message(const std::string &text, SendOptions options);

    // Writes bytes as they are (garbage, partial frames, a lone ACK). Paced when
    // the printer is. Does nothing while the speeds differ or after hangup().
    void send_raw(std::span<const std::uint8_t> bytes);

    // Writes the bytes and measures from the end of the write to the arrival of
    // the host's next lone ACK or NAK (stamped by the worker when it reads the
    // byte). nullopt when none comes within the timeout.
    std::optional<std::chrono::nanoseconds> time_to_answer(std::span<const std::uint8_t> bytes,
                                                           std::chrono::milliseconds timeout);

    // Closes the master, as when a USB adapter is pulled out: the host's reads
    // end in EIO/hang-up. The printer stays dead afterwards. Not from within the
    // on_command callback (it waits for the worker thread).
    void hangup();
    bool hung_up() const;

    // What the host set on the slave (read through the master; after hangup the
    // last settings seen).
    termios slave_settings() const;

    // ---- Readings ----
    // On a well-formed, acknowledged host frame whose text begins with "*17",
    // "*18", "*44", "*45", "*15" or "*19", stream a generated reading. Off until
    // enabled. Readings that arrive while one streams wait their turn.
    void enable_readings(ReadingOptions options);
    void disable_readings();
    // The reading text a correct capture writes for this command (under the
    // options currently enabled).
    std::string expected_reading(const std::string &command) const;
    // The message bytes (records and end marker) the reading of this command
    // streams, before framing.
    std::vector<std::uint8_t> reading_stream(const std::string &command) const;
    // True once at least one reading was asked for and every one asked for has
    // ended (completed or not).
    bool wait_reading_done(std::chrono::milliseconds timeout) const;
    bool wait_readings_finished(std::size_t n, std::chrono::milliseconds timeout) const;
    std::vector<ReadingReport> reading_reports() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu

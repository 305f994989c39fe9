// printer_line.h - the console's side of the link for a whole run.
//
// Principles of operation: one PrinterLine lives as long as the program (the
// menu) or the one job (the command line). It holds the library's calls, the
// notification count `flag` and the capture limits; it opens the link and,
// when the line dropped or the link never started, closes what is left and
// opens it again from QVCOM.ini and ports.ini. Every capture runs through it
// (see capture.h). Bytes that no capture asked for (the rest of a reading the
// printer carries on with after a cancel, say) are also taken through it, so
// the library's pipes never fill and the printer always gets its answers.
// A run that stops following a reading before its end marker leaves a note
// of it keyed by the port's device (port_note.h); the next run that opens
// that port, from any directory, follows the rest before it sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "core/link_calls.h"
#include "core/reading_parser.h"
#include "qvcom.h"

// The note that an older version kept in the working directory: honoured
// once by the next run on the port, then removed.
inline constexpr char kLegacyEarlierReadingNote[] = ".leitura_anterior";

// How stale the note of a reading under way may grow: the next run may
// count the printer's silence from up to this much before its last byte.
inline constexpr std::chrono::seconds kNoteRefresh{5};

// One round of taking the printer's bytes ends after this long even while
// more keep coming, so the operator, the stop signals and the screen are
// served between rounds whatever the line rate.
inline constexpr std::chrono::milliseconds kFetchRound{30};
// What one fetch takes at most (the library's chunk for the console).
inline constexpr int kChunkCapacity = 1024;

// Who ended the wait for an earlier reading knowingly: the operator in the
// menu (the printer was switched off and on, or gave the reading up), or
// the command line's --sem-espera.
enum class EarlierWaitEnd { none, operator_said, option };
// As the trail and the trace name it: "operador", "opcao"; "" for none.
const char *earlier_wait_end_word(EarlierWaitEnd by);

class PrinterLine {
public:
    using Clock = std::chrono::steady_clock;

    // `link_open`: whether the caller already opened the link (or, with no
    // open call, whether it counts as open).
    PrinterLine(LinkCalls link, CaptureLimits limits = {}, std::atomic<int> &notified = flag,
                bool link_open = false);
    ~PrinterLine() = default;
    PrinterLine(const PrinterLine &) = delete;
    PrinterLine &operator=(const PrinterLine &) = delete;

    const LinkCalls &calls() const { return link_; }
    const CaptureLimits &limits() const { return limits_; }
    std::atomic<int> &notified() { return notified_; }

    // Whether the link was opened (and not closed since).
    bool is_open() const { return open_; }

    // Opens the link, closing first whatever is left of an earlier one
    // (the port of a pulled adapter, the threads of a dropped line).
    // QVCOM.ini and ports.ini are read afresh. False when it could not
    // open: failure_reason() says why, as at start-up.
    bool reopen();
    // The library's reason (QVCOM_ERRO_*) for the last failed opening, and
    // the device it concerns.
    int failure_reason() const { return failure_reason_; }
    const QVCOM_DetalheErro &failure_detail() const { return failure_detail_; }
    // Closes the link if it is open. What the library still holds is taken
    // first; a reading still arriving is left noted for the next run on the
    // port, with the parser's place (the note is never removed here).
    void close_leaving_note();
    // Open and its line not seen to drop: a reading can be asked for.
    bool usable() const { return open_ && !down_; }
    // The line went away: nothing more will arrive until it is reopened.
    bool line_down() const { return down_; }

    // One fetch of the library's delivered bytes (at most `capacity`); 0
    // when none are waiting. Notes a line that dropped.
    int fetch(unsigned char *buffer, int capacity);
    // Sends the command; 1 when the printer acknowledged it. Notes a line
    // that dropped.
    int send(const std::string &command);

    // ---- Bytes that no capture asked for: an earlier reading ----
    // A printer that accepted a command prints and sends the whole reading
    // whatever the console does. What arrives outside a capture (after a
    // cancel, after the silence limit, after a command that was not
    // acknowledged but carried out all the same) is taken and dropped here,
    // and followed with a parser of its own until its end marker or the
    // silence limit, so a new reading is not asked for in the middle of it.

    // Takes and drops what the library holds, for one round at most. True
    // when the round ended with bytes possibly still waiting.
    bool take_stray();
    // Whether an earlier reading is known to be still arriving (only looks;
    // listening for a resend before the first command is not).
    bool earlier_reading_arriving() const;
    // Ends the following of an earlier reading that has ended (its end
    // marker, or the silence limit) and settles the port's note; true while
    // it is still arriving.
    bool settle_earlier_reading();
    // Bytes of earlier readings taken and dropped over the whole run.
    std::size_t stray_bytes() const { return stray_bytes_; }
    // When the last of them arrived.
    Clock::time_point last_stray_arrival() const { return last_arrival_; }
    Clock::duration earlier_silence_limit() const { return silence_limit_; }
    // How long until the earlier reading counts as ended if nothing more
    // arrives: counted from its last byte (a shorter quiet after the end
    // marker of a reading taken over).
    Clock::duration earlier_time_left() const;
    // Someone who knows says the printer sends nothing more of the earlier
    // reading: the following ends at once, this user's note says the wait
    // was ended (so this user's later runs on the port send at once, see
    // port_note.h), and the trace tells who.
    void end_earlier_reading(EarlierWaitEnd by);
    // The next capture's wait for an earlier reading (if it has one) is
    // ended so before it begins (the command line's --sem-espera). Taken by
    // that capture: a later one (the next part of a job) waits as ever.
    void waive_next_earlier_wait(EarlierWaitEnd by) { waived_by_ = by; }
    EarlierWaitEnd take_earlier_wait_waiver() { return std::exchange(waived_by_, EarlierWaitEnd::none); }
    // Why this run can keep no note of a reading on its port ("" while it
    // can): told once on standard error as the port opens, and shown while
    // a command waits.
    const std::string &note_warning() const { return note_warning_; }
    // A capture that ended without its end marker hands over its place in
    // the printer's stream, when the last byte came, and the silence that
    // ends it.
    void follow(const ReadingParser &parser, Clock::time_point last_arrival, Clock::duration silence_limit);

    // ---- The note, while a reading is under way ----
    // A run killed outright (SIGKILL, a crash) cannot leave its note on the
    // way out, and the next run would take the rest of the reading for its
    // own. So the note is also there while a reading arrives: written when
    // the command goes out, kept fresh while bytes come (at most every
    // kNoteRefresh), and settled when the reading has ended.
    void note_reading_under_way(Clock::time_point last_arrival, Clock::duration silence_limit, bool at_once);
    // The reading this run followed has ended: the port's note says so.
    void settle_note();

    // One round of fetches (kFetchRound at most), each chunk handed to
    // `take`; stops early when `take` returns false. True when the round
    // ended with bytes possibly still waiting.
    template <typename Take>
    bool fetch_round(Take take);

    // Takes every byte that had reached the port when it is called: rounds
    // of `round` (one fetch round; true when it ended with bytes possibly
    // still waiting) until the library says none of those bytes is on its
    // way any more (QVCOM_RecepcaoPendente), `enough` says no more is
    // wanted, or `bound` has passed. Between rounds it waits on the wake-up,
    // looking again every 20 ms (a copy the link drops announces nothing).
    // True when it ended with nothing on its way and nothing left waiting.
    bool catch_up(Clock::duration bound, const std::function<bool()> &round, const std::function<bool()> &enough);

private:
    void drop(const unsigned char *bytes, std::size_t count);
    // Ends reception and takes everything the printer counts as received,
    // before the link closes; true when the parser's place is then known.
    bool take_the_rest();
    // Only for a link of our own (one we open and close): a scripted one
    // belongs to no run.
    bool owns_link() const { return link_.open && link_.close; }
    // at_close: the run stops listening now; place_known: the parser has
    // taken every byte the library delivered.
    void write_note(bool at_close, bool place_known = false);
    void take_note_of_earlier_reading();
    // Whether notes can be kept for this port; when not, the operator is
    // told and the line listens before the first command.
    void check_notes_usable();
    void take_legacy_note();
    bool ended(Clock::time_point now) const;

    LinkCalls link_;
    const CaptureLimits limits_;
    std::atomic<int> &notified_;
    bool open_;
    bool down_ = false;
    int failure_reason_ = 0;
    QVCOM_DetalheErro failure_detail_{};
    // The port's device: its identity is the key of its notes.
    std::string device_;
    std::string note_warning_;
    // Listening for an unanswered frame's resend (listen_without_notes):
    // the first byte turns it into the following of a reading.
    bool listening_for_resend_ = false;
    // The earlier reading being followed; taken_over_: from another run's
    // note (see CaptureLimits::quiet_after_taken_over_end).
    bool following_ = false;
    bool taken_over_ = false;
    ReadingParser parser_;
    Clock::time_point last_arrival_{};
    Clock::duration silence_limit_{};
    std::size_t stray_bytes_ = 0;
    EarlierWaitEnd waived_by_ = EarlierWaitEnd::none;
    // The note of a reading under way, and when it was last written.
    bool noted_ = false;
    Clock::time_point noted_at_{};
};

template <typename Take>
bool PrinterLine::fetch_round(Take take) {
    const Clock::time_point round_end = Clock::now() + kFetchRound;
    unsigned char chunk[kChunkCapacity];
    for (;;) {
        const int n = fetch(chunk, kChunkCapacity);
        if (n <= 0) return false;
        if (!take(chunk, static_cast<std::size_t>(n))) return false;
        if (Clock::now() >= round_end) return true;
    }
}

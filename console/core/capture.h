// capture.h - sending a reading's command and capturing the streamed reading.
//
// Principles of operation: one capture core, two faces. perform_capture()
// does the work: it sends the command, follows the printer's stream with the
// ReadingParser, writes the text into a temporary ReadingFile, commits it on
// the end marker or keeps it as the `_parcial` file when the reading stops
// short, and applies the limits (silence, cancel, stop signals, file
// errors). It knows nothing of screens: everything the operator sees or
// types goes through a CaptureView, the menu's screens (capture_reading()
// below) or the command line's lines.
//
// The core runs on the caller's thread in cycles (CaptureLimits::cycle, one
// second). Each cycle waits in poll() on the view's operator input, the
// library's wake-up descriptor and the stop request, up to its deadline.
// Woken, it drains the wake-up, takes the notification (`flag`, set on the
// library's manager thread just before the wake-up is signalled), fetches
// what is waiting and appends the text to the file at once; the end marker
// commits the file there and then. One round of fetches lasts kFetchRound at
// most, then the operator, the stop request and the deadline are looked at
// again, however fast the printer sends. At the deadline it takes any
// notification that came without a wake-up and asks the view to show
// progress: once a cycle. Cancel, silence or a file error keep the previous
// reading file untouched; what the printer still sends of a reading left
// before its end marker is followed by the PrinterLine and never enters the
// next reading's file.
//
// A face in use (the line is the program's, opened once and kept):
//     PrinterLine line(library_link());
//     if (!line.reopen()) { ... reason_text(line.failure_reason()) ... }
//     MyView view;                      // derives from CaptureView
//     CaptureResult r = perform_capture(view, line, entry, command);
//     ... r.end, r.file_written, r.text_bytes, r.duration ...
//     line.close();
// Every end of a capture goes through exactly one of the view's end calls
// (completed, interrupted, file_failure, not_sent), with the same
// CaptureResult that perform_capture() then returns: the place for anything
// that must follow every capture (a record of it, say).
//
// Where its parts are: one class, Capture (capture_internal.h), whose run()
// (capture.cpp) tells the story: the send (capture_send.cpp: the line made
// usable, the wait for an earlier reading, the file, the command), then the
// follow of the stream (capture_follow.cpp: the cycles and the fetches),
// each ending in one of the ends (capture_end.cpp: the commit, the
// `_parcial` file, what is handed over to the line, the trail). The time
// left of the progress screens is RemainingEstimate (capture_estimate.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/waits.h"
#include "core/link_calls.h"

class PrinterLine;

enum class CaptureEnd {
    completed,     // the end marker arrived; the reading file holds the text
    // These three keep the text received in the `_parcial` file (none is
    // written when no text arrived):
    cancelled,     // the operator cancelled
    stopped,       // a signal asked the program to stop (SIGINT, SIGTERM, SIGHUP)
    silence,       // nothing arrived for too long
    line_down,     // the port went away (cable or adapter pulled)
    refused,       // the printer answered the command with NAK three times; nothing will come
    file_error,    // the reading file could not be created or written
    // Nothing was sent and no file touched:
    link_unavailable,  // the link could not be (re)opened; send_reason says why
    gave_up_waiting,   // an earlier reading was still arriving and the operator (or a stop) gave up the wait
    stopped_before_send,  // a stop was requested before the command went out
    // The text was whole but the target would not have it (a part of a long
    // job from another printer): kept under the name the target gave, never
    // committed.
    other_printer,
};

// The end's one word in the trail ("concluida", "sem_conexao", ...).
const char *outcome_word(CaptureEnd end);

// Where a capture stands; handed to the view for every screen.
struct CaptureStatus {
    using Duration = std::chrono::steady_clock::duration;

    std::string reading_file;     // the entry's reading file, e.g. "leiturax.txt"
    bool acknowledged = false;    // the printer acknowledged the command
    int send_reason = 0;          // QVCOM_ERRO_* of the send when it was not acknowledged
    bool received_any = false;    // any byte of the printer arrived since the command
    std::size_t text_bytes = 0;   // reading text received so far
    Duration elapsed{};           // since the command was sent
    Duration silent_for{};        // since the last byte (or the send)
    Duration silence_limit{};     // the silence that ends this capture
    // The latest record was a progress record with these three digits, as
    // the printer sent them ("050").
    bool progress_mode = false;
    std::array<char, 3> progress_digits{'0', '0', '0'};
    // The reading text received before that progress record: what its
    // percentage counts.
    std::size_t progress_text_bytes = 0;
    bool finished = false;        // the end marker arrived
    // The time the reading still needs (RemainingEstimate), once it can be
    // told; screens show it as it is.
    std::optional<Duration> remaining;
    // Counts the progress updates, from 2: the menu's waiting texts
    // alternate by it.
    int cycle = 2;
};

// An earlier reading still arriving while a new one waits to be asked for.
struct EarlierReadingStatus {
    using Duration = std::chrono::steady_clock::duration;

    std::size_t bytes = 0;     // bytes of it that arrived since the wait began
    Duration waited{};         // since the wait began
    Duration silent_for{};     // since its last byte
    Duration silence_limit{};  // the silence after which it counts as ended
    // Until it counts as ended if nothing more arrives, counted from its
    // last byte.
    Duration time_left{};
    std::string note_warning;  // why no note of a reading can be kept; "" when one can
};

// The record of one capture, whatever its end.
struct CaptureResult {
    CaptureEnd end = CaptureEnd::completed;
    // Menu face: false once the operator's input ended or a stop was
    // requested (the program then leaves).
    bool input_open = true;
    std::string command;        // the command text, as sent (or meant to be)
    std::string reading_file;   // the entry's reading file name
    std::string partial_file;   // where the entry's incomplete text is kept
    // The file this capture wrote: the reading file, the `_parcial` file,
    // or empty when it wrote none.
    std::string file_written;
    std::size_t text_bytes = 0;  // reading text received
    // From the moment the command was sent to the end; zero when nothing
    // was sent.
    std::chrono::steady_clock::duration duration{};
    bool sent = false;           // the command went to the library
    bool acknowledged = false;   // ... and the printer acknowledged it
    int send_reason = 0;         // QVCOM_ERRO_* when it did not
    // link_unavailable: the device the reason concerns, when known.
    QVCOM_DetalheErro send_detail{};
    // errno of the failing file operation (file_error, or a `_parcial` file
    // that could not be kept); 0 when none failed.
    int file_error = 0;
    // The audit trail (audit.h), written before the view hears of the end:
    // a completed reading's SHA-256 and history copy, and what of the trail
    // could not be written (the reading itself is never affected).
    std::string sha256;
    std::string history_copy;
    std::vector<std::string> audit_warnings;
    // A capture that did not complete: the reading file exists (from an
    // earlier reading) and stays as it was.
    bool reading_file_kept = false;
};

// A face of the capture. The core calls it on its own thread; nothing here
// may block for long except the end screens (completed, interrupted,
// file_failure), which run after the core is done with the line.
class CaptureView {
public:
    virtual ~CaptureView() = default;

    // ---- The operator ----
    // A descriptor that becomes readable when the operator types; the core
    // polls it with the library's wake-up and then calls operator_input().
    // -1 when there is no operator to hear (the stop signals still are:
    // see stop_requested() in console_io.h).
    virtual int operator_descriptor() { return -1; }
    // True when the view already holds typed input that the descriptor
    // will not announce again (a stream's buffer): the core then calls
    // operator_cancels() without polling.
    virtual bool operator_pending() { return false; }
    // Takes what the operator typed, without blocking. True when it asks
    // to cancel the capture.
    virtual bool operator_cancels() { return false; }

    // ---- Screens ----
    // Before the command goes out, while the printer still sends an earlier
    // reading: at once and then once a cycle. The operator's cancel gives
    // the wait up (CaptureEnd::gave_up_waiting).
    virtual void waiting_for_earlier(const EarlierReadingStatus &status) { (void)status; }
    // The operator gave the wait up: asked whether the printer was switched
    // off and on or gave the earlier reading up. True (yes) ends the wait
    // knowingly: the next request goes out at once.
    virtual bool printer_gave_up_earlier() { return false; }
    // An earlier reading was still awaited, and the wait was ended without
    // waiting (the command line's --sem-espera): the command goes out now.
    virtual void earlier_wait_waived(const EarlierReadingStatus &status) { (void)status; }
    // Once a cycle while the reading arrives (and once more just before
    // completed()).
    virtual void progress(const CaptureStatus &status) = 0;
    // The end marker arrived and the reading file is committed.
    virtual void completed(const CaptureStatus &status, const CaptureResult &result) = 0;
    // Cancel, stop, silence, a dropped line or a refused command (at once,
    // nothing received); result.file_written names the
    // `_parcial` file kept. It is empty when no text arrived (text_bytes 0:
    // an earlier `_parcial` file stays) or when the file could not be kept
    // (file_error says why).
    virtual void interrupted(const CaptureStatus &status, const CaptureResult &result) = 0;
    // The reading file could not be created (result.sent false: nothing
    // was sent) or written (the capture stopped; the previous file stays).
    virtual void file_failure(const CaptureStatus &status, const CaptureResult &result) = 0;
    // Nothing was sent: link_unavailable (result.send_reason says why, as
    // reason_text() words it) or gave_up_waiting.
    virtual void not_sent(const CaptureStatus &status, const CaptureResult &result) = 0;
};

// Where a capture's text goes. A reading of the menu or of a one-shot job
// goes to its entry's files with the whole trail; a part of a long job to
// its folder, with only its line in leituras.log (the job keeps the part's
// checksum in the folder).
struct CaptureTarget {
    std::string reading_file;  // the completed text
    std::string partial_file;  // an incomplete text
    bool checksum_and_copy = true;  // "<file>.sha256" and the history copy
    // Asked, when set, with the whole text open for reading just before it
    // is committed: a name returned instead of "" keeps the text there (an
    // earlier file of that name set aside beside it) and the capture ends
    // as other_printer.
    std::function<std::string(int text)> set_aside;
};
CaptureTarget entry_target(int entry);

// Sends the command of menu entry 1-6 through the line and captures the
// reading into its file, telling the view as it goes. Returns how it ended.
// First, when the line's link is not open or its line dropped, it closes
// what is left and opens it again (PrinterLine::reopen); and while an
// earlier reading still arrives, it waits for its end before sending.
CaptureResult perform_capture(CaptureView &view, PrinterLine &line, int entry, const std::string &command);
CaptureResult perform_capture(CaptureView &view, PrinterLine &line, int entry, const std::string &command,
                              const CaptureTarget &target);

// "M:SS" (minutes not bounded): 0:05, 3:07, 125:00.
// Whole seconds, a started second counted whole: what a countdown shows.
int whole_seconds(std::chrono::steady_clock::duration duration);
std::string minutes_and_seconds(std::chrono::steady_clock::duration duration);
// The wait for an earlier reading, as both faces word it: whether bytes are
// arriving and how long since the last ("chegando dados (ultimo byte ha
// 0:00)", "sem novos dados ha 0:07"), and the time left, counted from the
// last byte ("se nada mais chegar, a espera termina em 1:53 (2:00 apos o
// ultimo byte)").
std::string earlier_arrival_text(const EarlierReadingStatus &status);
std::string earlier_time_left_text(const EarlierReadingStatus &status);
// The time a reading still needs, for the progress screens of both faces;
// the capture feeds it once a progress cycle. The printer's percentage,
// against the text that had come when it was sent, tells how much text the
// whole reading holds (each percentage bounds it; later ones narrow the
// bounds); the pace of the text over the last seconds tells how long the
// rest takes. The wait before the first text byte (the printer preparing the
// reading) never counts as pace. Nothing is told until three successive
// figures foresee the same end, within 2 s or a tenth of the time left; once
// told, the figure counts down between agreeing figures rather than blink,
// until its end has passed or three successive figures foresee another end
// (the pace changed). A reading that sends no percentage gets none.
class RemainingEstimate {
public:
    using Duration = std::chrono::steady_clock::duration;

    void update(const CaptureStatus &status);
    // None until the figures agree.
    std::optional<Duration> remaining() const;

private:
    struct Sample {
        double at;     // seconds since the command
        double bytes;  // reading text by then
    };

    std::optional<double> figure(double bytes) const;

    double now_ = 0;
    std::vector<Sample> recent_;  // since the first text byte, the last window's worth
    // Bounds of the text the whole reading holds, from its percentages.
    bool total_known_ = false;
    double total_low_ = 0;
    double total_high_ = 0;
    int last_percent_ = 0;
    std::size_t last_percent_bytes_ = 0;
    bool percent_seen_ = false;
    bool done_ = false;
    std::vector<double> foreseen_ends_;  // of the latest successive figures
    std::optional<double> told_end_;
    std::size_t disagreeing_ = 0;  // successive figures far from the one told
};

// How long the printer was silent when a capture ended by silence: since
// the command went out when nothing came (the library's answer window
// included), otherwise since the last byte.
std::chrono::steady_clock::duration silence_waited(const CaptureStatus &status);

// "leituramf.txt", "leituramfd.txt", "leiturax.txt" or "leiturap.txt".
std::string reading_file_name(int entry);
// Where the text of a capture that did not complete is kept.
std::string partial_file_name(int entry);

// capture_internal.h - the capture's one class, shared by the files that
// hold its parts: the send and the wait for an earlier reading
// (capture_send.cpp), the follow of the stream (capture_follow.cpp), the
// end: commit, `_parcial` file and trail (capture_end.cpp). Capture::run
// (capture.cpp) tells them in order. Private to the core: the faces use
// perform_capture() (capture.h).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/audit.h"
#include "core/capture.h"
#include "core/reading_file.h"
#include "core/reading_parser.h"
#include "qvcom.h"
#include "core/printer_line.h"

namespace capture_detail {

using Clock = std::chrono::steady_clock;

class Capture {
public:
    Capture(CaptureView &view, PrinterLine &line, const std::string &command, const CaptureTarget &target)
        : view_(view), line_(line), link_(line.calls()), flag_(line.notified()), limits_(line.limits()),
          command_(command), target_(target), file_name_(target.reading_file) {}

    CaptureResult run();

private:
    enum class CycleWait { elapsed, delivered, cancel, stop };

    // The send (capture_send.cpp).
    std::optional<CaptureResult> send();
    bool wait_for_earlier_reading();
    EarlierReadingStatus earlier_status(std::size_t bytes_before) const;
    // The follow of the stream (capture_follow.cpp).
    CaptureResult follow();
    CycleWait wait_cycle(Clock::time_point deadline, bool more_waiting);
    bool take_announced();
    bool take_what_arrived();
    bool fetch_waiting();
    Clock::duration silence_limit() const;
    CaptureStatus status() const;
    void show_progress();
    // The end: commit, partial, trail (capture_end.cpp).
    CaptureResult record(CaptureEnd end, const AuditReport *written = nullptr) const;
    CaptureAudit audit_of(CaptureEnd end, std::chrono::steady_clock::duration duration) const;
    CaptureResult completed();
    CaptureResult interrupted(CaptureEnd end);
    CaptureResult file_failure();
    CaptureResult not_sent(CaptureEnd end, int reason);
    void hand_over_the_rest();

    CaptureView &view_;
    PrinterLine &line_;
    const LinkCalls &link_;
    std::atomic<int> &flag_;
    const CaptureLimits &limits_;
    const std::string &command_;
    const CaptureTarget &target_;
    const std::string file_name_;
    // Created once the command may go out: a wait given up touches no file.
    std::optional<ReadingFile> file_;
    ReadingParser parser_;
    std::string text_;  // text of the latest chunk
    std::size_t received_text_ = 0;
    bool sent_ = false;
    bool acknowledged_ = false;
    int send_reason_ = QVCOM_ERRO_NENHUM;
    bool received_any_ = false;
    bool line_down_ = false;     // the port went away: nothing more will arrive
    bool more_waiting_ = false;  // the last round of fetches stopped with bytes left
    int cycle_counter_ = 2;
    RemainingEstimate estimate_;  // fed by each progress screen
    Clock::time_point sent_at_;
    Clock::time_point waiting_since_;  // the wait for an earlier reading began
    Clock::time_point gave_up_at_;     // ... and was given up
    EarlierWaitEnd wait_ended_by_ = EarlierWaitEnd::none;
    Clock::time_point last_arrival_;
    std::string file_written_;
    int commit_error_ = 0;  // errno of a completed reading's refused commit
    std::vector<std::string> early_warnings_;  // of the files settled before the trail
};

}  // namespace capture_detail

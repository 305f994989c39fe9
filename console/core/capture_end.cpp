// The end of a capture: a completed reading committed (or set aside, for
// another printer), an incomplete one kept as its `_parcial` file, what the
// printer still sends handed over to the line, and the trail.
#include "core/capture_internal.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "core/waits.h"

namespace capture_detail {

CaptureAudit Capture::audit_of(CaptureEnd end, std::chrono::steady_clock::duration duration) const {
    CaptureAudit audit;
    audit.command = command_;
    audit.outcome = outcome_word(end);
    audit.completed = end == CaptureEnd::completed;
    audit.text_bytes = received_text_;
    audit.duration = duration;
    audit.file = file_written_;
    audit.checksum_and_copy = target_.checksum_and_copy;
    if (target_.checksum_and_copy) audit.partial_file = target_.partial_file;
    audit.wait_ended_by = earlier_wait_end_word(wait_ended_by_);
    return audit;
}

// `written`: the trail already written with the commit (a completed
// reading); otherwise it is written here.
CaptureResult Capture::record(CaptureEnd end, const AuditReport *written) const {
    CaptureResult result;
    result.end = end;
    result.command = command_;
    result.reading_file = file_name_;
    result.partial_file = target_.partial_file;
    result.file_written = file_written_;
    result.text_bytes = received_text_;
    if (sent_) result.duration = Clock::now() - sent_at_;
    // A wait given up is on record with how long it lasted.
    if (end == CaptureEnd::gave_up_waiting) result.duration = gave_up_at_ - waiting_since_;
    result.sent = sent_;
    result.acknowledged = acknowledged_;
    result.send_reason = send_reason_;
    result.file_error = commit_error_ != 0 ? commit_error_ : file_ ? file_->error() : 0;
    // The trail comes after the files are settled; whatever of it cannot be
    // written, the reading stays as it is.
    const CaptureAudit audit = audit_of(end, result.duration);
    AuditReport report = written ? *written : record_capture(audit, std::time(nullptr));
    // The trace of the line, when there is one, ends with what became of it.
    if (link_.note && line_.is_open()) {
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.3f",
                      std::chrono::duration<double>(result.duration).count());
        link_.note("fim da captura: comando=\"" + command_ + "\" resultado=" + audit.outcome +
                   " bytes=" + std::to_string(received_text_) + " duracao=" + duration +
                   "s arquivo=" + (file_written_.empty() ? "-" : file_written_) +
                   (audit.wait_ended_by.empty() ? "" : " espera_encerrada_por=" + audit.wait_ended_by));
    }
    result.sha256 = std::move(report.sha256);
    result.history_copy = std::move(report.history_copy);
    result.audit_warnings = early_warnings_;
    result.audit_warnings.insert(result.audit_warnings.end(), report.warnings.begin(), report.warnings.end());
    if (end != CaptureEnd::completed) {
        struct stat info {};
        result.reading_file_kept = ::stat(file_name_.c_str(), &info) == 0;
    }
    return result;
}

// The printer goes on with a reading that this capture leaves before its
// end marker: the line follows the rest, from where the parser stands. A
// dropped line does not end the printer's reading either: the adapter
// plugged back gets the rest, which the note of it keeps out of the next
// reading.
void Capture::hand_over_the_rest() {
    // A command the printer refused three times is not carried out.
    if (sent_ && send_reason_ != QVCOM_ERRO_NAK) line_.follow(parser_, last_arrival_, silence_limit());
    else line_.settle_note();
}

CaptureResult Capture::completed() {
    // The end marker is in: the printer has finished, whatever becomes of
    // the file, and a run killed while it is committed leaves no reading
    // arriving behind.
    line_.settle_note();
    // Recorded as it is committed: the duration and the trail's time are
    // the reading's own, not the pause's.
    file_written_ = file_name_;
    const auto duration = Clock::now() - sent_at_;
    if (target_.set_aside) {
        if (const std::string aside = target_.set_aside(file_->descriptor()); !aside.empty()) {
            keep_earlier_partial_beside(aside, early_warnings_);
            if (file_->keep_as(aside)) file_written_ = aside;
            else file_written_.clear();
            const CaptureResult result = record(CaptureEnd::other_printer);
            view_.interrupted(status(), result);
            return result;
        }
    }
    CommitReport commit = commit_reading(*file_, audit_of(CaptureEnd::completed, duration), std::time(nullptr));
    if (!commit.committed) {
        // The previous reading stays; this one is a file error, never a
        // completed reading.
        file_written_.clear();
        commit_error_ = commit.error;
        return file_failure();
    }
    CaptureResult result = record(CaptureEnd::completed, &commit.audit);
    result.duration = duration;  // the time its log line gives
    // The reading is safe on disk; the operator still gets the last
    // progress screen for a moment before the completion screen.
    show_progress();
    sleep_for(limits_.before_report);
    view_.completed(status(), result);
    return result;
}

CaptureResult Capture::interrupted(CaptureEnd end) {
    hand_over_the_rest();
    // An empty text would only replace a `_parcial` file that may hold
    // something.
    if (received_text_ > 0) {
        const std::string &partial = target_.partial_file;
        // The earlier text goes to historico/ first (if it is not there yet),
        // a part's beside it in its folder: no partial text is ever replaced
        // away.
        if (target_.checksum_and_copy) {
            move_partial_aside(partial, early_warnings_);
        } else {
            keep_earlier_partial_beside(partial, early_warnings_);
        }
        if (file_->keep_as(partial)) file_written_ = partial;
    } else {
        file_->discard();
    }
    const CaptureResult result = record(end);
    view_.interrupted(status(), result);
    return result;
}

CaptureResult Capture::file_failure() {
    hand_over_the_rest();
    if (file_) file_->discard();
    file_written_.clear();
    const CaptureResult result = record(CaptureEnd::file_error);
    view_.file_failure(status(), result);
    return result;
}

CaptureResult Capture::not_sent(CaptureEnd end, int reason) {
    CaptureResult result = record(end);
    result.send_reason = reason;
    if (end == CaptureEnd::link_unavailable) result.send_detail = line_.failure_detail();
    view_.not_sent(status(), result);
    return result;
}

}  // namespace capture_detail

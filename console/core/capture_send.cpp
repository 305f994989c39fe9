// The send: the line made usable, the wait for an earlier reading still
// arriving, the reading file created, then the command, noted first.
#include "core/capture_internal.h"

#include "core/waits.h"

namespace capture_detail {

// Sends the command once the line is usable, any earlier reading has
// ended and the file is there. The capture's end when it ends here:
// nothing sent, no file, or the command refused.
std::optional<CaptureResult> Capture::send() {
    // Bytes already waiting belong to an earlier reading; taking them also
    // tells whether the line dropped since it was last used.
    line_.take_stray();
    if (!line_.usable() && !line_.reopen()) return not_sent(CaptureEnd::link_unavailable, line_.failure_reason());
    if (!wait_for_earlier_reading()) {
        gave_up_at_ = Clock::now();
        // The operator who knows the printer sends nothing more of it says
        // so, and the next request goes out at once; a stop asks nothing.
        if (!stop_requested() && view_.printer_gave_up_earlier()) {
            wait_ended_by_ = EarlierWaitEnd::operator_said;
            line_.end_earlier_reading(wait_ended_by_);
        }
        return not_sent(CaptureEnd::gave_up_waiting, QVCOM_ERRO_NENHUM);
    }
    // A stop requested by now (during the questions, during the wait's last
    // round) sends nothing.
    if (stop_requested()) return not_sent(CaptureEnd::stopped_before_send, QVCOM_ERRO_NENHUM);
    // The file comes first: a reading that cannot be stored is not asked for.
    file_.emplace(file_name_);
    if (!file_->is_open()) return file_failure();
    sent_ = true;
    sent_at_ = Clock::now();
    // Noted before the command goes out: a run killed at any moment after
    // it leaves the next run the reading it asked for.
    line_.note_reading_under_way(sent_at_, limits_.silence_after_ack, true);
    acknowledged_ = line_.send(command_) > 0;
    if (!acknowledged_ && link_.last_error) send_reason_ = link_.last_error();
    line_down_ = line_.line_down();
    last_arrival_ = Clock::now();
    // Three NAKs: the printer will not carry the command out, so there is
    // nothing to wait for.
    if (!acknowledged_ && send_reason_ == QVCOM_ERRO_NAK) return interrupted(CaptureEnd::refused);
    // Even a command the printer did not acknowledge may be carried out:
    // the note, written with the acknowledged silence, gets its own.
    if (!acknowledged_) line_.note_reading_under_way(last_arrival_, silence_limit(), true);
    return std::nullopt;
}

// A printer still sending an earlier reading would mix it into this one's
// file: the command waits until that reading has ended (its end marker, or
// the silence limit). False when the operator (or a stop) gave up the wait.
bool Capture::wait_for_earlier_reading() {
    const EarlierWaitEnd waived = line_.take_earlier_wait_waiver();
    if (!line_.settle_earlier_reading()) return true;
    waiting_since_ = Clock::now();
    const std::size_t bytes_before = line_.stray_bytes();
    if (waived != EarlierWaitEnd::none) {
        wait_ended_by_ = waived;
        view_.earlier_wait_waived(earlier_status(bytes_before));
        line_.end_earlier_reading(wait_ended_by_);
        return true;
    }
    bool more_waiting = false;
    for (;;) {
        view_.waiting_for_earlier(earlier_status(bytes_before));
        const Clock::time_point now = Clock::now();
        const Clock::time_point deadline = now + limits_.cycle;
        CycleWait waited;
        while ((waited = wait_cycle(deadline, more_waiting)) == CycleWait::delivered) {
            more_waiting = line_.take_stray();
            if (!line_.settle_earlier_reading()) return true;
        }
        if (waited == CycleWait::cancel || waited == CycleWait::stop) return false;
        more_waiting = line_.take_stray();
        if (!line_.settle_earlier_reading()) return true;
    }
}

EarlierReadingStatus Capture::earlier_status(std::size_t bytes_before) const {
    EarlierReadingStatus status;
    const Clock::time_point now = Clock::now();
    status.bytes = line_.stray_bytes() - bytes_before;
    status.waited = now - waiting_since_;
    status.silent_for = now - line_.last_stray_arrival();
    status.silence_limit = line_.earlier_silence_limit();
    status.time_left = line_.earlier_time_left();
    status.note_warning = line_.note_warning();
    return status;
}

}  // namespace capture_detail

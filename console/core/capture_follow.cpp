// The follow of the stream: cycles that wait on the library's wake-up, the
// operator and the stop request, and take what arrived into the file.
#include "core/capture_internal.h"
#include "core/waits.h"
#include "core/wakeup.h"

namespace capture_detail {

// Follows the stream, cycle after cycle, until the end marker, a cancel or
// stop, a dropped line, the silence limit or a file error ends it.
CaptureResult Capture::follow() {
    for (;;) {
        const Clock::time_point deadline = Clock::now() + limits_.cycle;
        CycleWait waited;
        // Bytes are taken as soon as they are announced, so the file is
        // complete as soon as the end marker is in; the screen waits for the
        // cycle's end.
        while ((waited = wait_cycle(deadline, more_waiting_)) == CycleWait::delivered) {
            if (!take_announced()) return file_failure();
            if (parser_.finished()) return completed();
        }
        if (waited == CycleWait::cancel || waited == CycleWait::stop) {
            // An interrupt or termination signal cancels as the operator
            // does, and the program leaves after the screen. What already
            // arrived belongs in the kept text; it may even hold the end
            // marker.
            if (!take_what_arrived()) return file_failure();
            if (parser_.finished()) return completed();
            return interrupted(waited == CycleWait::stop ? CaptureEnd::stopped : CaptureEnd::cancelled);
        }
        // A notification whose wake-up was not seen (none, or its signal
        // failed) is served here, once a cycle. The fetch runs even without
        // one: an empty fetch is also how the library tells that the line
        // dropped, and then nothing more can come.
        drain_wakeup(link_.wakeup);
        flag_.exchange(0);
        if (!fetch_waiting()) return file_failure();
        if (parser_.finished()) return completed();
        if (line_down_) return interrupted(CaptureEnd::line_down);
        line_.note_reading_under_way(last_arrival_, silence_limit(), false);
        show_progress();
        if (Clock::now() - last_arrival_ >= silence_limit()) {
            // Text that reached the port before the limit was seen is no
            // silence: it is taken first, and the silence judged after it.
            if (!take_what_arrived()) return file_failure();
            if (parser_.finished()) return completed();
            if (Clock::now() - last_arrival_ >= silence_limit()) return interrupted(CaptureEnd::silence);
        }
    }
}

// Waits for the library's wake-up, the operator or the stop request, up to
// the deadline. With bytes left over from the last round it only looks and
// goes back to fetching, so a printer that never pauses cannot keep the
// operator, the signals or the screen waiting.
Capture::CycleWait Capture::wait_cycle(Clock::time_point deadline, bool more_waiting) {
    for (;;) {
        if (stop_requested()) return CycleWait::stop;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return CycleWait::elapsed;
        const int input = view_.operator_descriptor();
        InputWait waited;
        if (input >= 0 && view_.operator_pending()) {
            waited = InputWait::ready;
        } else {
            waited = wait_for_descriptors(input, link_.wakeup, more_waiting ? now : deadline);
        }
        switch (waited) {
        case InputWait::timeout: return more_waiting ? CycleWait::delivered : CycleWait::elapsed;
        case InputWait::woken: return CycleWait::delivered;
        case InputWait::stopped: return CycleWait::stop;
        case InputWait::ready: break;
        }
        if (view_.operator_cancels()) return CycleWait::cancel;
    }
}

// Before anything ends the capture: every byte of text that had reached the
// port by now is taken. After a pause of the process (Ctrl-Z, a paused
// machine) the link's threads may still be answering and delivering what
// came meanwhile, while this thread already sees the cancel or the silence.
// Up to CaptureLimits::catch_up; a stop request does not cut it short, as
// nothing here blocks for long. False when the reading file could not be
// written.
bool Capture::take_what_arrived() {
    bool written = true;
    (void)line_.catch_up(
        limits_.catch_up,
        [this, &written] {
            drain_wakeup(link_.wakeup);
            flag_.exchange(0);
            written = fetch_waiting();
            return written && more_waiting_;
        },
        [this, &written] { return !written || parser_.finished() || line_down_; });
    return written;
}

// Takes the library's notification and the bytes it announced. The wake-up
// is drained before the notification is taken and the notification before
// the fetch: one that arrives meanwhile signals the wake-up anew and is
// served next. False when the reading file could not be written.
bool Capture::take_announced() {
    drain_wakeup(link_.wakeup);
    if (flag_.exchange(0) <= 0 && !more_waiting_) return true;
    return fetch_waiting();
}

// Fetches until the library has nothing left, so a fast printer never fills
// its pipes, or until the round's time is up (more_waiting_ then says so).
// False when the reading file could not be written.
bool Capture::fetch_waiting() {
    bool written = true;
    more_waiting_ = false;
    if (parser_.finished()) return true;
    more_waiting_ = line_.fetch_round([this, &written](const unsigned char *bytes, std::size_t count) {
        received_any_ = true;
        last_arrival_ = Clock::now();
        text_.clear();
        parser_.feed(std::span<const unsigned char>(bytes, count), text_);
        received_text_ += text_.size();
        written = file_->write(text_);
        return written && !parser_.finished();
    });
    line_down_ = line_down_ || line_.line_down();
    return written;
}

Clock::duration Capture::silence_limit() const {
    return (acknowledged_ || received_any_) ? Clock::duration(limits_.silence_after_ack)
                                            : Clock::duration(limits_.silence_unacknowledged);
}

CaptureStatus Capture::status() const {
    CaptureStatus status;
    const Clock::time_point now = Clock::now();
    status.reading_file = file_name_;
    status.acknowledged = acknowledged_;
    status.send_reason = send_reason_;
    status.received_any = received_any_;
    status.text_bytes = received_text_;
    if (sent_) {
        status.elapsed = now - sent_at_;
        status.silent_for = now - last_arrival_;
    }
    status.silence_limit = silence_limit();
    status.progress_mode = parser_.progress_mode();
    status.progress_digits = parser_.progress_digits();
    status.progress_text_bytes = parser_.progress_text_bytes();
    status.finished = parser_.finished();
    status.remaining = estimate_.remaining();
    status.cycle = cycle_counter_;
    return status;
}

void Capture::show_progress() {
    CaptureStatus now = status();
    estimate_.update(now);
    now.remaining = estimate_.remaining();
    view_.progress(now);
    ++cycle_counter_;
}

}  // namespace capture_detail

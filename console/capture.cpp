#include "capture.h"

#include <ctime>

#include "audit.h"
#include "qvcom.h"
#include "reading_file.h"
#include "reading_parser.h"
#include "wakeup.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChunkCapacity = 1024;
constexpr int kFetchSeconds = 10;

// How leituras.log names the end of a capture.
const char *outcome_word(CaptureEnd end) {
    switch (end) {
    case CaptureEnd::completed: return "concluida";
    case CaptureEnd::cancelled: return "cancelada";
    case CaptureEnd::silence: return "silencio";
    case CaptureEnd::line_down: return "conexao_caiu";
    case CaptureEnd::file_error: return "erro_arquivo";
    }
    return "desconhecido";
}

class Capture {
public:
    Capture(CaptureView &view, PrinterLine &line, int entry, const std::string &command)
        : view_(view), line_(line), link_(line.calls()), flag_(line.notified()), limits_(line.limits()),
          entry_(entry), command_(command), file_(reading_file_name(entry)) {}

    CaptureResult run();

private:
    enum class CycleWait { elapsed, delivered, cancel, stop };

    CycleWait wait_cycle(Clock::time_point deadline);
    bool take_announced();
    bool fetch_waiting();
    void discard_stale_input();
    Clock::duration silence_limit() const;
    CaptureStatus status() const;
    CaptureResult record(CaptureEnd end) const;
    void show_progress();
    CaptureResult completed();
    CaptureResult interrupted(CaptureEnd end);
    CaptureResult file_failure();

    CaptureView &view_;
    PrinterLine &line_;
    const LinkCalls &link_;
    std::atomic<int> &flag_;
    const CaptureLimits &limits_;
    const int entry_;
    const std::string &command_;
    ReadingFile file_;
    ReadingParser parser_;
    std::string text_;  // text of the latest chunk
    std::size_t received_text_ = 0;
    bool sent_ = false;
    bool acknowledged_ = false;
    int send_reason_ = QVCOM_ERRO_NENHUM;
    bool received_any_ = false;
    bool line_down_ = false;  // the port went away: nothing more will arrive
    int cycle_counter_ = 2;
    Clock::time_point sent_at_;
    Clock::time_point last_arrival_;
    std::string file_written_;
};

CaptureResult Capture::run() {
    // The file comes first: a reading that cannot be stored is not asked for.
    if (!file_.is_open()) return file_failure();
    discard_stale_input();
    sent_ = true;
    sent_at_ = Clock::now();
    acknowledged_ = link_.send(command_.data(), static_cast<int>(command_.size())) > 0;
    if (!acknowledged_) send_reason_ = link_.last_error();
    line_down_ = send_reason_ == QVCOM_ERRO_LINHA_CAIU;
    last_arrival_ = Clock::now();

    for (;;) {
        const Clock::time_point deadline = Clock::now() + limits_.cycle;
        CycleWait waited;
        // Bytes are taken as soon as they are announced, so the file is
        // complete as soon as the end marker is in; the screen waits for the
        // cycle's end.
        while ((waited = wait_cycle(deadline)) == CycleWait::delivered) {
            if (!take_announced()) return file_failure();
            if (parser_.finished()) return completed();
        }
        if (waited == CycleWait::cancel || waited == CycleWait::stop) {
            // An interrupt or termination signal cancels as the operator
            // does, and the program leaves after the screen. What already
            // arrived belongs in the kept text; it may even hold the end
            // marker.
            drain_wakeup(link_.wakeup);
            flag_.exchange(0);
            if (!fetch_waiting()) return file_failure();
            return parser_.finished() ? completed() : interrupted(CaptureEnd::cancelled);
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
        show_progress();
        if (Clock::now() - last_arrival_ >= silence_limit()) {
            flag_.exchange(0);
            if (!fetch_waiting()) return file_failure();
            return parser_.finished() ? completed() : interrupted(CaptureEnd::silence);
        }
    }
}

Capture::CycleWait Capture::wait_cycle(Clock::time_point deadline) {
    for (;;) {
        const int input = view_.operator_descriptor();
        InputWait waited;
        if (stop_requested()) {
            waited = InputWait::stopped;
        } else if (input >= 0 && view_.operator_pending()) {
            waited = InputWait::ready;
        } else {
            waited = wait_for_descriptors(input, link_.wakeup, deadline);
        }
        switch (waited) {
        case InputWait::timeout: return CycleWait::elapsed;
        case InputWait::woken: return CycleWait::delivered;
        case InputWait::stopped: return CycleWait::stop;
        case InputWait::ready: break;
        }
        if (view_.operator_cancels()) return CycleWait::cancel;
    }
}

// Takes the library's notification and the bytes it announced. The wake-up
// is drained before the notification is taken and the notification before
// the fetch: one that arrives meanwhile signals the wake-up anew and is
// served next. False when the reading file could not be written.
bool Capture::take_announced() {
    drain_wakeup(link_.wakeup);
    if (flag_.exchange(0) <= 0) return true;
    return fetch_waiting();
}

// Fetches until the library has nothing left, so a fast printer never fills
// its pipes. False when the reading file could not be written.
bool Capture::fetch_waiting() {
    unsigned char chunk[kChunkCapacity];
    while (!parser_.finished()) {
        int n = link_.fetch(chunk, kChunkCapacity, kFetchSeconds);
        if (n <= 0) {
            if (link_.last_error && link_.last_error() == QVCOM_ERRO_LINHA_CAIU) line_down_ = true;
            break;
        }
        if (n > kChunkCapacity) n = kChunkCapacity;
        received_any_ = true;
        last_arrival_ = Clock::now();
        text_.clear();
        parser_.feed(std::span<const unsigned char>(chunk, static_cast<std::size_t>(n)), text_);
        received_text_ += text_.size();
        if (!file_.write(text_)) return false;
    }
    return true;
}

// Bytes still arriving from an earlier capture that ended without its end
// marker belong to no reading of ours.
void Capture::discard_stale_input() {
    drain_wakeup(link_.wakeup);
    flag_.exchange(0);
    unsigned char chunk[kChunkCapacity];
    while (link_.fetch(chunk, kChunkCapacity, kFetchSeconds) > 0) {
    }
}

Clock::duration Capture::silence_limit() const {
    return (acknowledged_ || received_any_) ? Clock::duration(limits_.silence_after_ack)
                                            : Clock::duration(limits_.silence_unacknowledged);
}

CaptureStatus Capture::status() const {
    CaptureStatus status;
    const Clock::time_point now = Clock::now();
    status.reading_file = file_.name();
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
    status.cycle = cycle_counter_;
    return status;
}

CaptureResult Capture::record(CaptureEnd end) const {
    CaptureResult result;
    result.end = end;
    result.command = command_;
    result.reading_file = file_.name();
    result.partial_file = partial_file_name(entry_);
    result.file_written = file_written_;
    result.text_bytes = received_text_;
    if (sent_) result.duration = Clock::now() - sent_at_;
    result.sent = sent_;
    result.acknowledged = acknowledged_;
    result.send_reason = send_reason_;
    result.file_error = file_.error();
    // The trail comes after the files are settled; whatever of it cannot be
    // written, the reading stays as it is.
    CaptureAudit audit;
    audit.command = command_;
    audit.outcome = outcome_word(end);
    audit.completed = end == CaptureEnd::completed;
    audit.text_bytes = received_text_;
    audit.duration = result.duration;
    audit.file = file_written_;
    AuditReport report = record_capture(audit, std::time(nullptr));
    result.sha256 = std::move(report.sha256);
    result.history_copy = std::move(report.history_copy);
    result.audit_warnings = std::move(report.warnings);
    return result;
}

void Capture::show_progress() {
    view_.progress(status());
    ++cycle_counter_;
}

CaptureResult Capture::completed() {
    if (!file_.commit()) return file_failure();
    file_written_ = file_.name();
    // Recorded as it is committed: the duration and the trail's time are
    // the reading's own, not the pause's.
    const CaptureResult result = record(CaptureEnd::completed);
    // The reading is safe on disk; the operator still gets the last
    // progress screen for a moment before the completion screen.
    show_progress();
    sleep_for(limits_.before_report);
    view_.completed(status(), result);
    return result;
}

CaptureResult Capture::interrupted(CaptureEnd end) {
    const std::string partial = partial_file_name(entry_);
    if (file_.keep_as(partial)) file_written_ = partial;
    const CaptureResult result = record(end);
    view_.interrupted(status(), result);
    return result;
}

CaptureResult Capture::file_failure() {
    file_.discard();
    file_written_.clear();
    const CaptureResult result = record(CaptureEnd::file_error);
    view_.file_failure(status(), result);
    return result;
}

}  // namespace

std::string reading_file_name(int entry) {
    switch (entry) {
    case 1:
    case 2: return "leituramf.txt";
    case 3:
    case 4: return "leituramfd.txt";
    case 5: return "leiturax.txt";
    default: return "leiturap.txt";
    }
}

std::string partial_file_name(int entry) {
    std::string name = reading_file_name(entry);
    return name.insert(name.size() - 4, "_parcial");
}

CaptureResult perform_capture(CaptureView &view, PrinterLine &line, int entry, const std::string &command) {
    Capture capture(view, line, entry, command);
    return capture.run();
}

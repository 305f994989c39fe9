#include "capture.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>

#include "audit.h"
#include "qvcom.h"
#include "reading_file.h"
#include "reading_parser.h"
#include "wakeup.h"

namespace {

using Clock = std::chrono::steady_clock;

// How leituras.log names the end of a capture.
const char *outcome_word(CaptureEnd end) {
    switch (end) {
    case CaptureEnd::completed: return "concluida";
    case CaptureEnd::cancelled: return "cancelada";
    case CaptureEnd::silence: return "silencio";
    case CaptureEnd::line_down: return "conexao_caiu";
    case CaptureEnd::refused: return "recusado";
    case CaptureEnd::file_error: return "erro_arquivo";
    case CaptureEnd::link_unavailable: return "sem_conexao";
    case CaptureEnd::gave_up_waiting: return "espera_cancelada";
    }
    return "desconhecido";
}

class Capture {
public:
    Capture(CaptureView &view, PrinterLine &line, const std::string &command, const CaptureTarget &target)
        : view_(view), line_(line), link_(line.calls()), flag_(line.notified()), limits_(line.limits()),
          command_(command), target_(target), file_name_(target.reading_file) {}

    CaptureResult run();

private:
    enum class CycleWait { elapsed, delivered, cancel, stop };

    CycleWait wait_cycle(Clock::time_point deadline, bool more_waiting);
    bool wait_for_earlier_reading();
    bool take_announced();
    bool fetch_waiting();
    Clock::duration silence_limit() const;
    CaptureStatus status() const;
    CaptureResult record(CaptureEnd end, const AuditReport *written = nullptr) const;
    CaptureAudit audit_of(CaptureEnd end, std::chrono::steady_clock::duration duration) const;
    void show_progress();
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
    Clock::time_point sent_at_;
    Clock::time_point waiting_since_;  // the wait for an earlier reading began
    Clock::time_point last_arrival_;
    std::string file_written_;
    int commit_error_ = 0;  // errno of a completed reading's refused commit
    std::vector<std::string> early_warnings_;  // of the files settled before the trail
};

CaptureResult Capture::run() {
    // Bytes already waiting belong to an earlier reading; taking them also
    // tells whether the line dropped since it was last used.
    line_.take_stray();
    if (!line_.usable() && !line_.reopen()) return not_sent(CaptureEnd::link_unavailable, line_.failure_reason());
    if (!wait_for_earlier_reading()) return not_sent(CaptureEnd::gave_up_waiting, QVCOM_ERRO_NENHUM);
    // The file comes first: a reading that cannot be stored is not asked for.
    file_.emplace(file_name_);
    if (!file_->is_open()) return file_failure();
    sent_ = true;
    sent_at_ = Clock::now();
    acknowledged_ = line_.send(command_) > 0;
    if (!acknowledged_ && link_.last_error) send_reason_ = link_.last_error();
    line_down_ = line_.line_down();
    last_arrival_ = Clock::now();
    // Three NAKs: the printer will not carry the command out, so there is
    // nothing to wait for.
    if (!acknowledged_ && send_reason_ == QVCOM_ERRO_NAK) return interrupted(CaptureEnd::refused);
    // Even a command the printer did not acknowledge may be carried out.
    line_.note_reading_under_way(last_arrival_, silence_limit(), true);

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
        line_.note_reading_under_way(last_arrival_, silence_limit(), false);
        show_progress();
        if (Clock::now() - last_arrival_ >= silence_limit()) {
            flag_.exchange(0);
            if (!fetch_waiting()) return file_failure();
            return parser_.finished() ? completed() : interrupted(CaptureEnd::silence);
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

// A printer still sending an earlier reading would mix it into this one's
// file: the command waits until that reading has ended (its end marker, or
// the silence limit). False when the operator (or a stop) gave up the wait.
bool Capture::wait_for_earlier_reading() {
    if (!line_.earlier_reading_arriving()) return true;
    const Clock::time_point started = Clock::now();
    waiting_since_ = started;
    const std::size_t bytes_before = line_.stray_bytes();
    bool more_waiting = false;
    for (;;) {
        EarlierReadingStatus status;
        const Clock::time_point now = Clock::now();
        status.bytes = line_.stray_bytes() - bytes_before;
        status.waited = now - started;
        status.silent_for = now - line_.last_stray_arrival();
        status.silence_limit = line_.earlier_silence_limit();
        view_.waiting_for_earlier(status);
        const Clock::time_point deadline = now + limits_.cycle;
        CycleWait waited;
        while ((waited = wait_cycle(deadline, more_waiting)) == CycleWait::delivered) {
            more_waiting = line_.take_stray();
            if (!line_.earlier_reading_arriving()) return true;
        }
        if (waited == CycleWait::cancel || waited == CycleWait::stop) return false;
        more_waiting = line_.take_stray();
        if (!line_.earlier_reading_arriving()) return true;
    }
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
    unsigned char chunk[kChunkCapacity];
    const Clock::time_point round_end = Clock::now() + kFetchRound;
    more_waiting_ = false;
    while (!parser_.finished()) {
        const int n = line_.fetch(chunk, kChunkCapacity);
        if (n <= 0) {
            line_down_ = line_down_ || line_.line_down();
            break;
        }
        received_any_ = true;
        last_arrival_ = Clock::now();
        text_.clear();
        parser_.feed(std::span<const unsigned char>(chunk, static_cast<std::size_t>(n)), text_);
        received_text_ += text_.size();
        if (!file_->write(text_)) return false;
        if (last_arrival_ >= round_end) {
            more_waiting_ = true;
            break;
        }
    }
    return true;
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
    status.cycle = cycle_counter_;
    return status;
}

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
    if (end == CaptureEnd::gave_up_waiting) result.duration = Clock::now() - waiting_since_;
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
                   "s arquivo=" + (file_written_.empty() ? "-" : file_written_));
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

void Capture::show_progress() {
    view_.progress(status());
    ++cycle_counter_;
}

// The printer goes on with a reading that this capture leaves before its
// end marker: the line follows the rest, from where the parser stands.
void Capture::hand_over_the_rest() {
    if (sent_ && !line_down_ && send_reason_ != QVCOM_ERRO_NAK) line_.follow(parser_, last_arrival_, silence_limit());
    else line_.forget_note();
}

CaptureResult Capture::completed() {
    // Recorded as it is committed: the duration and the trail's time are
    // the reading's own, not the pause's.
    file_written_ = file_name_;
    const auto duration = Clock::now() - sent_at_;
    CommitReport commit = commit_reading(*file_, audit_of(CaptureEnd::completed, duration), std::time(nullptr));
    if (!commit.committed) {
        // The previous reading stays; this one is a file error, never a
        // completed reading.
        file_written_.clear();
        commit_error_ = commit.error;
        return file_failure();
    }
    line_.forget_note();
    const CaptureResult result = record(CaptureEnd::completed, &commit.audit);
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
        // The earlier text goes to historico/ first (if it is not there yet):
        // no partial text is ever replaced away.
        if (target_.checksum_and_copy) move_partial_aside(partial, early_warnings_);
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

std::chrono::steady_clock::duration silence_waited(const CaptureStatus &status) {
    return status.received_any ? status.silent_for : status.elapsed;
}

std::string minutes_and_seconds(std::chrono::steady_clock::duration duration) {
    const long long seconds = std::max<long long>(0, std::chrono::floor<std::chrono::seconds>(duration).count());
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

std::optional<std::chrono::steady_clock::duration> estimated_remaining(const CaptureStatus &status) {
    // The latest percentage holds until the next progress record: text
    // records come between them, and the estimate must not blink.
    int percent = 0;
    for (char digit : status.progress_digits) {
        if (!std::isdigit(static_cast<unsigned char>(digit))) return std::nullopt;
        percent = percent * 10 + (digit - '0');
    }
    if (percent <= 0) return std::nullopt;
    if (percent >= 100) return std::chrono::steady_clock::duration::zero();
    // The printer's pace so far, over what is left.
    return status.elapsed * (100 - percent) / percent;
}

CaptureTarget entry_target(int entry) { return {reading_file_name(entry), partial_file_name(entry), true}; }

CaptureResult perform_capture(CaptureView &view, PrinterLine &line, int entry, const std::string &command) {
    return perform_capture(view, line, entry, command, entry_target(entry));
}

// The target names the files: the entry is only the menu's way to them.
CaptureResult perform_capture(CaptureView &view, PrinterLine &line, int /*entry*/, const std::string &command,
                              const CaptureTarget &target) {
    Capture capture(view, line, command, target);
    return capture.run();
}

#include "core/capture.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "core/audit.h"
#include "qvcom.h"
#include "core/reading_file.h"
#include "core/reading_parser.h"
#include "core/wakeup.h"
#include "posix_io.h"

// How leituras.log names the end of a capture.
const char *outcome_word(CaptureEnd end) {
    switch (end) {
    case CaptureEnd::completed: return "concluida";
    case CaptureEnd::cancelled:
    case CaptureEnd::stopped:
    case CaptureEnd::stopped_before_send: return "cancelada";
    case CaptureEnd::silence: return "silencio";
    case CaptureEnd::line_down: return "conexao_caiu";
    case CaptureEnd::refused: return "recusado";
    case CaptureEnd::file_error: return "erro_arquivo";
    case CaptureEnd::link_unavailable: return "sem_conexao";
    case CaptureEnd::gave_up_waiting: return "espera_cancelada";
    case CaptureEnd::other_printer: return "outro_ecf";
    }
    return "desconhecido";
}

namespace {

using Clock = std::chrono::steady_clock;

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
    EarlierReadingStatus earlier_status(std::size_t bytes_before) const;
    bool take_announced();
    bool take_what_arrived();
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

CaptureResult Capture::run() {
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

// Before anything ends the capture: every byte of text that had reached the
// port by now is taken. After a pause of the process (Ctrl-Z, a paused
// machine) the link's threads may still be answering and delivering what
// came meanwhile, while this thread already sees the cancel or the silence.
// The wait is on the library's wake-up, looking again every kCatchUpLook
// (a copy the link drops announces nothing), up to CaptureLimits::catch_up;
// a stop request does not cut it short, as nothing here blocks for long.
// False when the reading file could not be written.
bool Capture::take_what_arrived() {
    constexpr auto kCatchUpLook = std::chrono::milliseconds(20);
    unsigned long long mark = 0;
    const Clock::time_point give_up = Clock::now() + limits_.catch_up;
    for (;;) {
        // Asked before the fetch: once nothing up to the mark is on its way,
        // all of it is in the delivery pipe, and one round takes it (a
        // round drains a full pipe many times over).
        const bool on_its_way = link_.receiving && link_.receiving(mark);
        drain_wakeup(link_.wakeup);
        flag_.exchange(0);
        if (!fetch_waiting()) return false;
        if (!on_its_way || parser_.finished() || line_down_ || Clock::now() >= give_up) return true;
        if (more_waiting_) continue;
        pollfd watch{link_.wakeup, POLLIN, 0};
        (void)posix_io::poll_until(&watch, 1, Clock::now() + kCatchUpLook);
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

void Capture::show_progress() {
    CaptureStatus now = status();
    estimate_.update(now);
    now.remaining = estimate_.remaining();
    view_.progress(now);
    ++cycle_counter_;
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

int whole_seconds(std::chrono::steady_clock::duration duration) {
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(duration).count());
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

std::string earlier_arrival_text(const EarlierReadingStatus &status) {
    using namespace std::chrono;
    // Bytes within the last second: the printer is sending, whatever the
    // frame pauses of the line.
    const std::string since = minutes_and_seconds(status.silent_for);
    if (status.silent_for < seconds(1)) return "chegando dados (ultimo byte ha " + since + ")";
    return "sem novos dados ha " + since;
}

std::string earlier_time_left_text(const EarlierReadingStatus &status) {
    // A countdown: a started second counts whole.
    return "se nada mais chegar, a espera termina em " +
           minutes_and_seconds(std::chrono::ceil<std::chrono::seconds>(status.time_left)) + " (" +
           minutes_and_seconds(status.silence_limit) + " apos o ultimo byte)";
}

namespace {

// The pace is that of the text over this long: long enough to smooth the
// frames and the printer's pauses between printed lines, short enough to
// follow a change of pace within a few screens.
constexpr double kPaceWindow = 10;
// A shorter stretch of text says little about the pace (a frame more or
// less is a large share of it).
constexpr double kShortestPace = 2;
// Figures agree when their ends are this close, or a tenth of the time left.
constexpr double kAgreement = 2;
constexpr std::size_t kAgreeingFigures = 3;

double agreement(double left) { return std::max(kAgreement, left / 10); }

}  // namespace

void RemainingEstimate::update(const CaptureStatus &status) {
    now_ = std::chrono::duration<double>(status.elapsed).count();
    const auto bytes = static_cast<double>(status.text_bytes);
    // The printer's three digits as a number; none when they are not digits.
    const std::optional<int> percent = posix_io::parse_whole_number(
        std::string_view(status.progress_digits.data(), status.progress_digits.size()), 0, 999);
    if (percent && *percent > 0) percent_seen_ = true;
    if ((status.finished && percent_seen_) || (percent && *percent >= 100)) done_ = true;
    if (done_) return;

    // The percentage is the share of the text sent before its record,
    // floored (as the emulator has it) or rounded: p% after b bytes puts the
    // whole between 100b/(p+1) and 100b/(p-0.5), and each record narrows
    // the bounds. A percentage outside them (a printer that counts
    // otherwise) starts them anew.
    if (percent && *percent > 0 &&
        (*percent != last_percent_ || status.progress_text_bytes != last_percent_bytes_)) {
        last_percent_ = *percent;
        last_percent_bytes_ = status.progress_text_bytes;
        const double counted = 100.0 * static_cast<double>(status.progress_text_bytes);
        const double low = counted / (*percent + 1);
        const double high = counted / (*percent - 0.5);
        if (total_known_ && std::max(low, total_low_) <= std::min(high, total_high_)) {
            total_low_ = std::max(low, total_low_);
            total_high_ = std::min(high, total_high_);
        } else {
            total_low_ = low;
            total_high_ = high;
            total_known_ = counted > 0;
        }
    }

    // The pace starts with the first text byte: the wait before it is the
    // printer's preparation, not its pace.
    if (bytes > 0) {
        recent_.push_back({now_, bytes});
        while (recent_.size() > 2 && recent_[1].at <= now_ - kPaceWindow) recent_.erase(recent_.begin());
    }

    const std::optional<double> left = figure(bytes);
    if (!left) {
        foreseen_ends_.clear();
        return;
    }
    const double end = now_ + *left;
    foreseen_ends_.push_back(end);
    if (foreseen_ends_.size() > kAgreeingFigures) foreseen_ends_.erase(foreseen_ends_.begin());
    const auto [earliest, latest] = std::minmax_element(foreseen_ends_.begin(), foreseen_ends_.end());
    if (foreseen_ends_.size() == kAgreeingFigures && *latest - *earliest <= agreement(*left)) {
        // Their mean: the frames' arrival makes each figure jitter.
        double sum = 0;
        for (double foreseen : foreseen_ends_) sum += foreseen;
        told_end_ = sum / kAgreeingFigures;
        disagreeing_ = 0;
    } else if (told_end_ && std::abs(end - *told_end_) > agreement(*left)) {
        // One figure off is a frame late; as many as it takes to tell a
        // figure, the pace has changed and the figure told is no more.
        if (++disagreeing_ >= kAgreeingFigures) told_end_.reset();
    } else {
        disagreeing_ = 0;
    }
}

// Seconds left by this cycle's figures alone; none when they cannot tell it
// within the agreement asked of a figure shown.
std::optional<double> RemainingEstimate::figure(double bytes) const {
    if (!total_known_ || recent_.size() < 2) return std::nullopt;
    const Sample &from = recent_.front();
    const double span = now_ - from.at;
    if (span < kShortestPace || bytes <= from.bytes) return std::nullopt;
    // More text than the percentages allow: they do not count as this
    // estimate takes them to.
    if (bytes > total_high_) return std::nullopt;
    const double pace = (bytes - from.bytes) / span;
    const double left = std::max(0.0, (total_low_ + total_high_) / 2 - bytes) / pace;
    const double doubt = (total_high_ - total_low_) / 2 / pace;
    if (doubt > agreement(left)) return std::nullopt;
    return left;
}

std::optional<RemainingEstimate::Duration> RemainingEstimate::remaining() const {
    if (done_) return Duration::zero();
    if (!told_end_ || *told_end_ <= now_) return std::nullopt;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*told_end_ - now_));
}

CaptureTarget entry_target(int entry) { return {reading_file_name(entry), partial_file_name(entry), true, {}}; }

CaptureResult perform_capture(CaptureView &view, PrinterLine &line, int entry, const std::string &command) {
    return perform_capture(view, line, entry, command, entry_target(entry));
}

// The target names the files: the entry is only the menu's way to them.
CaptureResult perform_capture(CaptureView &view, PrinterLine &line, int /*entry*/, const std::string &command,
                              const CaptureTarget &target) {
    Capture capture(view, line, command, target);
    return capture.run();
}

#include "trace.h"

#include "frame_codes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace line_trace {

// One line of the trace, built in place: a frame of 1200 bytes is 3600
// characters of hex and 1202 of text, so two such lines always fit.
class Trace::Line {
public:
    Line(const Trace &trace, Clock::time_point when, const char *direction, std::string_view where = {}) {
        stamp(trace, when, direction);
        if (!where.empty()) {
            text(" [");
            text(where.data(), where.size());
            text("]");
        }
    }

    // Another line in the same write (a frame and its answer).
    void next(const Trace &trace, Clock::time_point when, const char *direction) {
        text("\n");
        stamp(trace, when, direction);
    }
    void text(const char *words) { text(words, std::strlen(words)); }
    void text(const char *words, std::size_t size) {
        size = std::min(size, room());
        std::memcpy(buffer_.data() + length_, words, size);
        length_ += size;
    }
    void hex(Bytes bytes) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        for (const unsigned char byte : bytes) {
            if (room() < 3) break;
            buffer_[length_++] = ' ';
            buffer_[length_++] = kDigits[byte >> 4];
            buffer_[length_++] = kDigits[byte & 0x0F];
        }
    }
    // The bytes as text beside their hex, in quotes: what is printable as
    // it stands, anything else as "." (so "*15|TXT|CPWIN" reads as such).
    void printable(Bytes bytes) {
        if (room() < 3) return;
        buffer_[length_++] = ' ';
        buffer_[length_++] = '"';
        for (const unsigned char byte : bytes) {
            if (room() < 2) break;
            buffer_[length_++] = byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
        }
        buffer_[length_++] = '"';
    }
    // The line end; a line that did not fit ends with "..." instead of
    // losing its end silently.
    std::span<const char> finished() {
        if (room() == 0) std::memcpy(buffer_.data() + length_ - 3, "...", 3);
        buffer_[length_++] = '\n';
        return {buffer_.data(), length_};
    }

private:
    void stamp(const Trace &trace, Clock::time_point when, const char *direction) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - trace.origin_).count();
        char stamp[48];
        const int n = std::snprintf(stamp, sizeof stamp, "%10lld.%03lld %s", static_cast<long long>(micros / 1000),
                                    static_cast<long long>(micros % 1000), direction);
        if (n > 0) text(stamp, std::min(static_cast<std::size_t>(n), sizeof stamp - 1));
    }
    // Keeps one place for the line end.
    std::size_t room() const { return buffer_.size() - 1 - length_; }

    std::array<char, 9600> buffer_;
    std::size_t length_ = 0;
};

std::unique_ptr<Trace> Trace::from_environment(const std::string &what) {
    // secure_getenv: a set-user-id program must not append to a file that
    // its caller names.
    const char *path = ::secure_getenv(kVariable);
    if (path == nullptr || *path == '\0') return nullptr;
    return open(path, what);
}

std::unique_ptr<Trace> Trace::open(const char *path, const std::string &what) {
    const Clock::time_point origin = Clock::now();
    // O_NOFOLLOW: a symbolic link planted under the trace's name is refused,
    // not followed to whatever it points at. O_NONBLOCK: a FIFO planted there
    // fails at once instead of holding the link's opening.
    posix_io::UniqueFd fd(posix_io::retry_on_eintr([&] {
        return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    }));
    if (!fd) return nullptr;
    struct stat info {};
    // A regular file with one name: not a device, and not a second name
    // (hard link) of a file that belongs elsewhere.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return nullptr;
    // Another user's file (one left world-writable in /tmp, say) is not
    // ours to fill with the line's traffic, the reading's text included.
    if (info.st_uid != ::geteuid()) return nullptr;

    std::uint64_t size_limit = UINT64_MAX;
    if (rlimit limit{}; ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        size_limit = limit.rlim_cur;
    std::unique_ptr<Trace> trace(new (std::nothrow) Trace(std::move(fd), origin, size_limit));
    if (!trace) return nullptr;
    char started[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S %z", &local);
    Line line(*trace, origin, "#");
    line.text(" ");
    line.text(what.c_str());
    line.text(", ");
    line.text(started);
    line.text(", processo ");
    line.text(std::to_string(::getpid()).c_str());
    line.next(*trace, origin, "#");
    line.text(" ms desde a abertura; -> ao ECF, <- do ECF, -- observacao");
    trace->emit(line);
    return trace;
}

void Trace::emit(Line &line) const {
    // One write per call: appended whole, never mixed with another thread's
    // line. A failure (disk full, file removed) costs the trace, not the link.
    const auto bytes = line.finished();
    if (size_limit_ != UINT64_MAX) {
        struct stat info {};
        if (::fstat(fd_.get(), &info) != 0 ||
            static_cast<std::uint64_t>(info.st_size) + bytes.size() > size_limit_)
            return;
    }
    (void)posix_io::retry_on_eintr([&] { return ::write(fd_.get(), bytes.data(), bytes.size()); });
}

namespace {

const char *answer_name(unsigned char byte) {
    switch (byte) {
    case frame_codes::kAck: return "ACK";
    case frame_codes::kNak: return "NAK";
    default: return "?";
    }
}

}  // namespace

void Trace::frame_sent(Bytes frame, int send, int sends, std::string_view where) const {
    Line line(*this, Clock::now(), "->", where);
    line.text(" quadro");
    line.hex(frame);
    line.printable(frame);
    line.text((" (envio " + std::to_string(send) + " de " + std::to_string(sends) + ")").c_str());
    emit(line);
}

void Trace::frame_answered(Bytes frame, Clock::time_point arrived, unsigned char answer) const {
    const Clock::time_point answered = Clock::now();
    Line line(*this, arrived, "<-");
    line.text(" quadro");
    line.hex(frame);
    line.printable(frame);
    line.text(" : ");
    line.text(answer_name(answer));
    line.text(" enviado");
    line.next(*this, answered, "->");
    line.text(" ");
    line.text(answer_name(answer));
    emit(line);
}

void Trace::frame_unanswered(Bytes frame, Clock::time_point arrived, std::string_view why) const {
    Line line(*this, arrived, "<-");
    line.text(" quadro");
    line.hex(frame);
    line.printable(frame);
    line.text(" : sem resposta (");
    line.text(why.data(), why.size());
    line.text(")");
    emit(line);
}

void Trace::lone_byte_received(unsigned char byte, std::string_view where) const {
    Line line(*this, Clock::now(), "<-", where);
    line.text(" ");
    line.text(answer_name(byte));
    emit(line);
}

void Trace::noise(Bytes bytes) const {
    Line line(*this, Clock::now(), "<-");
    line.text(" ruido");
    line.hex(bytes);
    line.printable(bytes);
    emit(line);
}

void Trace::dropped(Bytes partial, unsigned char breaker) const {
    Line line(*this, Clock::now(), "<-");
    line.text(" quadro descartado");
    line.hex(partial);
    if (breaker == frame_codes::kAck || breaker == frame_codes::kNak) {
        line.hex(Bytes(&breaker, 1));
        line.printable(partial);
        line.text(" (");
        line.text(answer_name(breaker));
        line.text(" no meio do quadro)");
    } else {
        line.printable(partial);
        line.text(" (mais de 1200 bytes)");
    }
    emit(line);
}

void Trace::bytes_received(Bytes bytes, std::string_view where) const {
    Line line(*this, Clock::now(), "<-", where);
    line.text(" bytes");
    line.hex(bytes);
    line.printable(bytes);
    emit(line);
}

void Trace::note(std::string_view text, std::string_view where) const {
    Line line(*this, Clock::now(), "--", where);
    line.text(" ");
    line.text(text.data(), text.size());
    emit(line);
}

void ReceiveTrace::byte(unsigned char byte, FrameCutter::Event event, bool was_between, const FrameCutter &cutter) {
    if (trace_ == nullptr) return;
    using Event = FrameCutter::Event;
    if (event == Event::none && was_between && cutter.between_frames()) {
        if (noise_count_ == sizeof noise_) flush();
        noise_[noise_count_++] = byte;
        return;
    }
    // Anything else ends a run of noise, so the lines keep the line's order.
    flush();
    switch (event) {
    case Event::ack:
    case Event::nak: trace_->lone_byte_received(byte); break;
    case Event::dropped: trace_->dropped(cutter.frame(), byte); break;
    case Event::frame:  // the manager traces it with its answer
    case Event::none:   // a byte of a frame: the frame's line carries it
        break;
    }
}

void ReceiveTrace::flush() {
    if (trace_ == nullptr || noise_count_ == 0) return;
    trace_->noise(Bytes(noise_, noise_count_));
    noise_count_ = 0;
}

}  // namespace line_trace

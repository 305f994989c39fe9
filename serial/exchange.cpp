// The application's side of the open link: one acknowledged send (resent
// after NAK, at most three sends), and taking the bytes that the manager
// thread delivered. Both run on the caller's thread.
#include "frame_codes.h"
#include "link_internal.h"
#include "ostrine.h"
#include "qvcom.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace {

constexpr int kMostSends = 3;

// The receive thread records the printer's answer here and wakes the sender
// through the link's answer eventfd, on which the sender waits in poll
// together with its caller's stop.
std::mutex answer_mutex;
// What the printer answered since the sender cleared the flag; ackNakFlag
// alone keeps only the last byte, and a NAK may follow the ACK.
bool ack_seen = false;  // guarded by answer_mutex
bool nak_seen = false;  // guarded by answer_mutex

int fail(int reason) {
    set_last_error(reason);
    return 0;
}

bool stop_readable(int stop) {
    if (stop < 0) return false;
    pollfd look{stop, POLLIN, 0};
    return posix_io::poll_until(&look, 1, std::chrono::steady_clock::now()) > 0;  // a look, no wait
}

// Wakes a sender waiting in wait_for_answer.
void wake_sender(const LinkRecord &link) {
    const std::uint64_t one = 1;
    (void)posix_io::retry_on_eintr([&] { return ::write(link.answered.get(), &one, sizeof one); });
}

// Whole seconds of a clock that never jumps, plus five: one wait lasts 4 to
// 5 seconds, depending on where in the second the frame went out.
std::chrono::steady_clock::time_point answer_deadline() {
    const auto now = std::chrono::steady_clock::now();
    const auto window = qvcom_seam::answer_window();
    if (window.count() > 0) return now + window;
    return std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(5);
}

}  // namespace

void record_answer(LinkRecord &link, unsigned char byte) {
    {
        std::lock_guard lock(answer_mutex);
        ackNakFlag.store(byte);
        if (byte == frame_codes::kAck) ack_seen = true;
        if (byte == frame_codes::kNak) nak_seen = true;
    }
    wake_sender(link);
}

void announce_line_down(LinkRecord &link) {
    {
        std::lock_guard lock(answer_mutex);
        link.line_down.store(true);
    }
    wake_sender(link);
}

void clear_answer(LinkRecord &link) {
    std::lock_guard lock(answer_mutex);
    ackNakFlag.store(0);
    ack_seen = false;
    nak_seen = false;
    // A wake-up left from before the clear would only make the wait look
    // once more; drained here all the same.
    std::uint64_t count = 0;
    (void)posix_io::retry_on_eintr([&] { return ::read(link.answered.get(), &count, sizeof count); });
}

std::optional<unsigned char> wait_for_answer(const LinkRecord &link, std::chrono::steady_clock::time_point deadline,
                                             int stop) {
    // A negative stop is skipped by poll().
    pollfd watch[2] = {{link.answered.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        {
            // The printer answers a frame once. An ACK followed by NAK bytes
            // before the sender wakes is an acknowledged frame with line
            // noise after it: resending would make the printer carry out the
            // command twice.
            std::lock_guard lock(answer_mutex);
            if (ack_seen) return frame_codes::kAck;
            if (nak_seen) return frame_codes::kNak;
            if (link.line_down.load()) return 0;
        }
        // The news is recorded before the eventfd is signalled, and looked
        // at above after it was drained: none is missed.
        const int ready = posix_io::poll_until(watch, 2, deadline);
        if (ready <= 0) {
            std::lock_guard lock(answer_mutex);
            return ack_seen ? frame_codes::kAck : nak_seen ? frame_codes::kNak : 0;
        }
        if (watch[0].revents != 0) {
            std::uint64_t count = 0;
            (void)posix_io::retry_on_eintr([&] { return ::read(link.answered.get(), &count, sizeof count); });
            continue;  // an answer, if any, comes before the stop
        }
        return std::nullopt;
    }
}

int enviar_dados(const unsigned char *data, int length, int stop) {
    std::lock_guard sending(send_mutex);
    LinkRecord *link = main_data.load();
    if (link == nullptr) return fail(QVCOM_ERRO_SEM_LINK);
    if (link->line_down.load()) return fail(QVCOM_ERRO_LINHA_CAIU);
    // Frames the printer sends for this command would go unanswered.
    if (!link->answering.load()) return fail(QVCOM_ERRO_SEM_LINK);
    if (length < 0) length = 0;
    if (data == nullptr && length > 0) return fail(QVCOM_ERRO_PARAMETRO);

    // Framed once; every send repeats this same frame.
    int frame_length = 0;
    const auto frame = format_command(data, length, &frame_length);
    if (!frame) {
        return fail(framed_length(data, length) > kFrameCapacity ? QVCOM_ERRO_MENSAGEM_LONGA
                                                                 : QVCOM_ERRO_RECURSOS);
    }

    for (int sends = 1;; ++sends) {
        if (stop_readable(stop)) {
            if (link->trace) link->trace->note("envio interrompido antes do quadro");
            return fail(QVCOM_ERRO_ENVIO_INTERROMPIDO);
        }
        clear_answer(*link);
        const std::span<const unsigned char> sent(frame.get(), static_cast<std::size_t>(frame_length));
        // Traced before it goes out, so the printer's answer comes after it
        // in the trace too.
        if (link->trace) link->trace->frame_sent(sent, sends, kMostSends);
        if (!write_to_port(*link, sent.data(), sent.size())) {
            if (link->trace) link->trace->note("o quadro nao pode ser escrito na porta");
            return fail(link->line_down.load() ? QVCOM_ERRO_LINHA_CAIU : QVCOM_ERRO_ESCRITA);
        }
        const std::optional<unsigned char> answered = wait_for_answer(*link, answer_deadline(), stop);
        if (!answered) {
            if (link->trace) link->trace->note("envio interrompido a espera da resposta");
            return fail(QVCOM_ERRO_ENVIO_INTERROMPIDO);
        }
        const unsigned char answer = *answered;
        if (answer == frame_codes::kAck) {
            set_last_error(QVCOM_ERRO_NENHUM);
            return 1;
        }
        if (answer == frame_codes::kNak) {
            if (sends < kMostSends) continue;
            return fail(QVCOM_ERRO_NAK);
        }
        // Silence is not resent: a printer that does not answer will not
        // answer the same frame either.
        if (link->trace) link->trace->note("sem resposta do ECF ao envio " + std::to_string(sends));
        return fail(link->line_down.load() ? QVCOM_ERRO_LINHA_CAIU : QVCOM_ERRO_SEM_RESPOSTA);
    }
}

int enviar_mensagem(const char *text) {
    if (text == nullptr) return fail(QVCOM_ERRO_PARAMETRO);
    // Anything longer than a frame holds is refused by enviar_dados; the
    // length only has to stay past that bound without overflowing an int.
    const std::size_t length = std::min<std::size_t>(std::strlen(text), kFrameCapacity + 1);
    return enviar_dados(reinterpret_cast<const unsigned char *>(text), static_cast<int>(length));
}

int receber_mensagem(unsigned char *buffer, int capacity, int seconds) {
    std::lock_guard taking(receive_mutex);
    LinkRecord *link = main_data.load();
    if (link == nullptr) return fail(QVCOM_ERRO_SEM_LINK);
    // The seconds have never bounded the wait; only a value whose hundredfold
    // is not a positive 32-bit number is refused, as it always was.
    seconds = std::max(seconds, 3);
    if (static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds) * 100u) <= 0)
        return fail(QVCOM_ERRO_PARAMETRO);
    if (buffer == nullptr || capacity <= 0) return fail(QVCOM_ERRO_PARAMETRO);

    // A short grace for bytes that are on their way; returns at once when
    // some are already waiting.
    pollfd waiting{link->delivery_read.get(), POLLIN, 0};
    posix_io::poll_until(&waiting, 1, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));

    // Never more than the caller can hold: the rest stays in the pipe.
    const std::size_t wanted = static_cast<std::size_t>(std::min(capacity, kFrameCapacity));
    const ssize_t got = posix_io::retry_on_eintr(
        [&] { return ::read(link->delivery_read.get(), buffer, wanted); });
    if (got > 0) {
        set_last_error(QVCOM_ERRO_NENHUM);
        return static_cast<int>(got);
    }
    // Nothing waiting is not a failure while the line is up; once it is down
    // nothing more will come, and the caller should know.
    set_last_error(link->line_down.load() ? QVCOM_ERRO_LINHA_CAIU : QVCOM_ERRO_NENHUM);
    return 0;
}

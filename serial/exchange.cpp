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
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace {

constexpr int kMostSends = 3;

// The receive thread records the printer's answer here and wakes the sender,
// which waits on a condition variable instead of polling the flag.
std::mutex answer_mutex;
std::condition_variable answer_changed;
// What the printer answered since the sender cleared the flag; ackNakFlag
// alone keeps only the last byte, and a NAK may follow the ACK.
bool ack_seen = false;  // guarded by answer_mutex
bool nak_seen = false;  // guarded by answer_mutex

int fail(int reason) {
    set_last_error(reason);
    return 0;
}

// How often a send that its caller can stop looks at the stop descriptor
// while the answer is awaited: the wait goes on in pieces this long.
constexpr auto kStopLook = std::chrono::milliseconds(100);

bool stop_readable(int stop) {
    if (stop < 0) return false;
    pollfd look{stop, POLLIN, 0};
    return posix_io::retry_on_eintr([&] { return ::poll(&look, 1, 0); }) > 0;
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

void record_answer(unsigned char byte) {
    {
        std::lock_guard lock(answer_mutex);
        ackNakFlag.store(byte);
        if (byte == frame_codes::kAck) ack_seen = true;
        if (byte == frame_codes::kNak) nak_seen = true;
    }
    answer_changed.notify_all();
}

void announce_line_down(LinkRecord &link) {
    {
        std::lock_guard lock(answer_mutex);
        link.line_down.store(true);
    }
    answer_changed.notify_all();
}

void clear_answer() {
    std::lock_guard lock(answer_mutex);
    ackNakFlag.store(0);
    ack_seen = false;
    nak_seen = false;
}

unsigned char wait_for_answer(const LinkRecord &link, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(answer_mutex);
    answer_changed.wait_until(lock, deadline, [&] { return ack_seen || nak_seen || link.line_down.load(); });
    // The printer answers a frame once. An ACK followed by NAK bytes before
    // the sender wakes is an acknowledged frame with line noise after it:
    // resending would make the printer carry out the command twice.
    if (ack_seen) return frame_codes::kAck;
    if (nak_seen) return frame_codes::kNak;
    return 0;
}

int enviar_dados(const unsigned char *data, int length, int stop) {
    std::lock_guard sending(send_mutex);
    LinkRecord *link = main_data.load();
    if (link == nullptr) return fail(QVCOM_ERRO_SEM_LINK);
    if (link->line_down.load()) return fail(QVCOM_ERRO_LINHA_CAIU);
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
        clear_answer();
        const std::span<const unsigned char> sent(frame.get(), static_cast<std::size_t>(frame_length));
        // Traced before it goes out, so the printer's answer comes after it
        // in the trace too.
        if (link->trace) link->trace->frame_sent(sent, sends, kMostSends);
        if (!write_to_port(*link, sent.data(), sent.size())) {
            if (link->trace) link->trace->note("o quadro nao pode ser escrito na porta");
            return fail(link->line_down.load() ? QVCOM_ERRO_LINHA_CAIU : QVCOM_ERRO_ESCRITA);
        }
        const auto deadline = answer_deadline();
        unsigned char answer = 0;
        for (;;) {
            const auto piece = stop < 0 ? deadline : std::min(deadline, std::chrono::steady_clock::now() + kStopLook);
            answer = wait_for_answer(*link, piece);
            if (answer != 0 || piece >= deadline) break;
            if (stop_readable(stop)) {
                if (link->trace) link->trace->note("envio interrompido a espera da resposta");
                return fail(QVCOM_ERRO_ENVIO_INTERROMPIDO);
            }
        }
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
    poll_until(&waiting, 1, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));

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

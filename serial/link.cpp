// The serial link: opening, its two threads, closing.
//
// Principles of operation
// - config_serial_interface builds a LinkRecord whole (port opened, locked
//   and made raw; delivery pipe; frame channel; stop and answer eventfds;
//   both threads)
//   and only then publishes it in main_data. The record owns every
//   descriptor and both threads; destruir_interface unpublishes it, stops
//   and joins the threads, and only then closes the descriptors.
// - Receive thread: blocks in poll on the port and the stop eventfd, reads
//   what arrived and feeds every byte to a FrameCutter. Lone ACK/NAK go to
//   ackNakFlag (waking a waiting sender through the answer eventfd); complete frames go into the frame
//   channel, a SOCK_SEQPACKET pair, so each frame stays one message.
// - Manager thread: blocks in poll on the frame channel and the stop
//   eventfd, checks each frame, answers ACK or NAK on the port at once,
//   writes the message into the delivery pipe and announces its length.
//   A copy the printer resent before it had our answer gets neither an
//   answer nor a delivery (answer_covers); the receive thread tags each
//   frame with where it began in the port's byte stream for that.
// - The application's thread sends frames (exchange.cpp) and takes delivered
//   bytes. Port writes from it and from the manager share one mutex.
#include "frame_codes.h"
#include "frame_cutter.h"
#include "link_internal.h"
#include "ostrine.h"
#include "qvcom.h"
#include "serial_port.h"
#include "uart.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>

std::atomic<LinkRecord *> main_data{nullptr};
std::atomic<void (*)(int)> callbackRec{nullptr};
std::atomic<unsigned char> ackNakFlag{0};
std::mutex send_mutex;
std::mutex receive_mutex;

namespace {

int fail(int reason) {
    set_last_error(reason);
    return 0;
}

// The SIGIO handler: nothing to do, the threads wait in poll. Without a
// handler the signal's default action would end the process.
extern "C" void signal_handler_IO(int) {}

// Asks for SIGIO on input, directed at one thread of this process (the
// receive thread) so that the application's own waits are not interrupted.
// Installed without SA_RESTART: every wait of the library retries EINTR.
int config_signal_handler(int port, pid_t owner_thread) {
    struct sigaction action {};
    action.sa_handler = signal_handler_IO;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGIO, &action, nullptr);
    f_owner_ex owner{F_OWNER_TID, owner_thread};
    ::fcntl(port, F_SETOWN_EX, &owner);
    // The port stays non-blocking: the receive thread reads only after poll,
    // but another opener may flush the input in between, and a blocking read
    // would then wait for the next byte where the close cannot reach it.
    return ::fcntl(port, F_SETFL, O_ASYNC | O_NONBLOCK);
}

// ---- The threads --------------------------------------------------------------------

enum class Wait { ready, stopped, failed };

// Blocks until fd has the event or the link is stopping.
Wait wait_for(int fd, short event, int stop_fd) {
    pollfd fds[2] = {{fd, event, 0}, {stop_fd, POLLIN, 0}};
    if (posix_io::poll_until(fds, 2, std::nullopt) < 0) return Wait::failed;
    if (fds[1].revents != 0) return Wait::stopped;
    return Wait::ready;
}

// Writes all bytes to a non-blocking descriptor, waiting while it is full.
// Never stuck when the link closes: false once stop fires, or on an error.
bool write_unless_stopped(int fd, const unsigned char *data, std::size_t size, int stop_fd) {
    return posix_io::write_all(
        data, size, [fd](const void *bytes, std::size_t count) { return ::write(fd, bytes, count); },
        [&] { return wait_for(fd, POLLOUT, stop_fd) == Wait::ready; });
}

// One message of the frame channel: where the frame's STX stands in the
// byte stream read from the port (counted from the opening), then the frame.
constexpr std::size_t kOffsetSize = sizeof(std::uint64_t);
using ChannelMessage = std::array<unsigned char, kOffsetSize + kFrameCapacity>;

void thread_receive_func(LinkRecord &link, std::promise<pid_t> &started) {
    started.set_value(::gettid());
    FrameCutter cutter;
    line_trace::ReceiveTrace trace(link.trace.get());
    std::array<unsigned char, 256> chunk;
    ChannelMessage message;
    std::uint64_t read_so_far = 0;  // this thread's copy of link.bytes_read
    for (;;) {
        const Wait wait = wait_for(link.port.get(), POLLIN, link.stop.get());
        if (wait == Wait::stopped) return;
        if (wait == Wait::failed) break;
        if (auto hook = qvcom_seam::port_read_hook.load()) hook(link.port.get());
        ssize_t got = 0;
        {
            // The read and its count together: the manager must never see
            // bytes gone from the input queue but not yet counted as read.
            std::lock_guard counting(link.arrival_mutex);
            got = posix_io::retry_on_eintr([&] { return ::read(link.port.get(), chunk.data(), chunk.size()); });
            if (got > 0) link.bytes_read += static_cast<std::uint64_t>(got);
        }
        if (got < 0 && errno == EAGAIN) continue;  // taken away since poll: wait again
        // EIO, or end of file after a hangup: this port gives nothing more.
        if (got <= 0) break;
        const std::uint64_t chunk_start = read_so_far;
        read_so_far += static_cast<std::uint64_t>(got);
        for (ssize_t i = 0; i < got; ++i) {
            const unsigned char byte = chunk[static_cast<std::size_t>(i)];
            const bool was_between = cutter.between_frames();
            const FrameCutter::Event event = cutter.feed(byte);
            switch (event) {
                case FrameCutter::Event::ack:
                case FrameCutter::Event::nak:
                    record_answer(link, byte);
                    break;
                case FrameCutter::Event::frame: {
                    // A frame's bytes are contiguous on the line, STX first.
                    const auto frame = cutter.frame();
                    const std::uint64_t begins = chunk_start + static_cast<std::uint64_t>(i) + 1 - frame.size();
                    std::memcpy(message.data(), &begins, kOffsetSize);
                    std::memcpy(message.data() + kOffsetSize, frame.data(), frame.size());
                    if (!write_unless_stopped(link.frames_in.get(), message.data(), kOffsetSize + frame.size(),
                                              link.stop.get()))
                        return;
                    link.frames_cut.fetch_add(1);
                    break;
                }
                case FrameCutter::Event::none:
                case FrameCutter::Event::dropped:
                    break;
            }
            // After the sender was woken: the trace never delays an answer.
            trace.byte(byte, event, was_between, cutter);
        }
        link.bytes_cut.store(read_so_far);
        trace.flush();
    }
    // The line is down. Reading on would spin on the same error; wait for
    // the close instead.
    announce_line_down(link);
    if (link.trace) link.trace->note("a linha caiu: a porta nao da mais nada");
    wait_for(link.stop.get(), POLLIN, link.stop.get());
}

// Where the stream from the port stands now, counting what is still in its
// input queue: every byte that has arrived, read or not.
std::uint64_t arrived_so_far(LinkRecord &link) {
    std::lock_guard counting(link.arrival_mutex);
    int queued = 0;
    if (::ioctl(link.port.get(), TIOCINQ, &queued) < 0 || queued < 0) queued = 0;
    return link.bytes_read + static_cast<std::uint64_t>(queued);
}

// ACK or NAK for the printer, as soon as the frame is checked. Returns how
// far the printer's bytes had arrived when the answer went out; nothing when
// it could not be written or reception has ended.
std::optional<std::uint64_t> answer_printer(LinkRecord &link, unsigned char answer) {
    std::lock_guard lock(link.port_writes);
    if (wait_for(link.port.get(), POLLOUT, link.stop.get()) != Wait::ready) return std::nullopt;
    if (!link.answering.load()) return std::nullopt;
    // Counted just before the write, never after: the printer answers a NAK
    // with the frame at once, and that send must not be counted among the
    // copies that came before the answer (a thread held up between the write
    // and the count would count it).
    const std::uint64_t arrived = arrived_so_far(link);
    // A failed answer is the printer's to notice: it resends the frame.
    if (posix_io::retry_on_eintr([&] { return ::write(link.port.get(), &answer, 1); }) != 1) return std::nullopt;
    return arrived;
}

// Our last answer to the printer, and what had arrived when it went out.
struct LastAnswer {
    unsigned char byte = 0;  // ACK, NAK, or 0 before the first answer
    std::uint64_t arrived_by = 0;
    std::array<unsigned char, kFrameCapacity> frame{};  // the frame answered, as it stood on the line
    std::size_t frame_size = 0;
};

// The printer sends one frame and waits for our answer; when the answer is
// late (a stopped process, a paused machine, a manager held up by a slow
// taker of the bytes) it sends the same frame again. The frames carry no
// sequence number, but the printer sends nothing new before it has our
// answer, and it takes that one answer for whichever send it is waiting on.
// So a frame that had begun to arrive before our last answer went out was
// sent before the printer had that answer: it is a copy of the frame
// answered, and the answer covers it. What counts is when its bytes arrived,
// not when this thread got round to it: after a stop, the copies are cut only
// after the first one's answer went out, and the receive thread's count plus
// the input queue, taken as the answer goes out, says they were there.
// - After an ACK: the same bytes, or bytes that fail the check (a copy the
//   line damaged), get no answer and are not delivered again. A second ACK
//   would be taken for the next frame's, which then would go unchecked.
//   A different frame that passes is delivered as usual: losing it would
//   be worse than any doubt.
// - After a NAK: the printer takes the NAK for this copy and sends the frame
//   once more; that later send is the one answered and delivered. Answering
//   this copy too would put the printer one answer out of step, and the
//   later send would then be delivered twice.
// A frame that began after the answer is new, even with the same bytes: the
// printer may send the same text twice.
bool answer_covers(const LastAnswer &last, std::uint64_t begins, std::span<const unsigned char> frame,
                   bool passes_check) {
    if (last.byte == 0 || begins >= last.arrived_by) return false;
    if (last.byte == frame_codes::kNak) return true;
    const bool same = frame.size() == last.frame_size &&
                      std::memcmp(frame.data(), last.frame.data(), frame.size()) == 0;
    return same || !passes_check;
}

void thread_commManager_func(LinkRecord &link) {
    ChannelMessage received;
    std::array<unsigned char, kFrameCapacity> frame;  // decoded over itself
    LastAnswer last;
    for (;;) {
        if (wait_for(link.frames_out.get(), POLLIN, link.stop.get()) != Wait::ready) return;
        const ssize_t length = posix_io::retry_on_eintr(
            [&] { return ::recv(link.frames_out.get(), received.data(), received.size(), 0); });
        if (length < 0 && errno == EAGAIN) continue;
        if (length <= 0) return;  // the receive side is gone: nothing more will come
        if (static_cast<std::size_t>(length) <= kOffsetSize) continue;  // never sent so
        const auto size = static_cast<std::size_t>(length) - kOffsetSize;
        std::uint64_t begins = 0;
        std::memcpy(&begins, received.data(), kOffsetSize);
        const std::span<const unsigned char> on_line(received.data() + kOffsetSize, size);
        // However this frame ends below (answered and delivered, a copy, a
        // damaged frame), it is dealt with once this scope is left.
        struct Dealt {
            LinkRecord &link;
            std::uint64_t ends;
            ~Dealt() {
                link.dealt_through.store(ends);
                link.frames_dealt.fetch_add(1);
            }
        } dealt{link, begins + size};
        const line_trace::Clock::time_point arrived = link.trace ? line_trace::Clock::now()
                                                                 : line_trace::Clock::time_point{};

        std::memcpy(frame.data(), on_line.data(), size);
        const int message = unformat_command(frame.data(), static_cast<int>(size));
        if (answer_covers(last, begins, on_line, message > 0)) {
            if (link.trace) link.trace->note("quadro repetido pelo ECF antes da resposta: ja respondido, nao entregue");
            continue;
        }
        const unsigned char answer = message > 0 ? frame_codes::kAck : frame_codes::kNak;
        const auto answered = answer_printer(link, answer);
        if (!answered && !link.answering.load()) {
            // The application has taken its leave of the printer: the frame
            // is the next run's, which gets it when the printer sends it again.
            if (link.trace) link.trace->frame_unanswered(on_line, arrived, "recepcao encerrada");
            continue;
        }
        if (answered) {
            last.arrived_by = *answered;
            last.byte = answer;
            std::memcpy(last.frame.data(), on_line.data(), size);
            last.frame_size = size;
        }
        if (link.trace) link.trace->frame_answered(on_line, arrived, answer);
        if (message <= 0) continue;
        // Without our answer the printer sends the frame again, and that
        // copy is the one delivered: delivering this one too would give the
        // application its text twice.
        if (!answered) {
            if (link.trace) link.trace->note("resposta ao quadro nao escrita: nao entregue, o ECF o repete");
            continue;
        }
        // The printer has its answer; now the application gets the bytes.
        if (!write_unless_stopped(link.delivery_write.get(), frame.data(),
                                  static_cast<std::size_t>(message), link.stop.get()))
            return;
        if (auto notify = callbackRec.load()) notify(message);
    }
}

// ---- Opening ------------------------------------------------------------------------

int open_link(int owner, const char *port_name, const char *speed, void (*notify)(int)) {
    // The owner is the calling process; inside it the signal goes to the
    // receive thread (config_signal_handler).
    (void)owner;
    if (main_data.load() != nullptr) return fail(QVCOM_ERRO_LINK_ABERTO);
    if (port_name == nullptr) return fail(QVCOM_ERRO_PORTA_DESCONHECIDA);
    if (speed == nullptr) return fail(QVCOM_ERRO_VELOCIDADE_DESCONHECIDA);

    clear_failure_detail();
    std::string path;
    int port_index = -1;
    if (!resolve_port(port_name, path, port_index)) return 0;  // the reason is set
    const int speed_index = speed_index_of_text(speed);
    if (speed_index < 0) return fail(QVCOM_ERRO_VELOCIDADE_DESCONHECIDA);

    std::unique_ptr<LinkRecord> link(new (std::nothrow) LinkRecord);
    if (!link) return fail(QVCOM_ERRO_RECURSOS);
    const std::string named = port_index >= 0 ? std::string(port_name) + " " + path : path;
    // A port that will not open is what support most needs to see: the
    // trace gets that line alone.
    const auto refused = [&](const PortRefusal &refusal) {
        (void)line_trace::Trace::from_environment("ligacao nao aberta: " + named + " " + speed + " bit/s: " +
                                                  refusal.account());
        set_refusal(refusal);
        return 0;
    };
    PortRefusal refusal;
    link->port = open_serial_port(path, true, refusal);
    if (!link->port) return refused(refusal);
    link->device = path;
    if (!apply_line_settings(link->port.get(), speed_index, CarriageReturn::kept))
        return refused({last_error(), path, 0, {}});
    link->trace = line_trace::Trace::from_environment("ligacao aberta: " + named + " " + speed + " bit/s; dispositivo " +
                                                      link->port.identity().description());

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) return fail(QVCOM_ERRO_RECURSOS);
    link->delivery_read.reset(ends[0]);
    link->delivery_write.reset(ends[1]);
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) < 0)
        return fail(QVCOM_ERRO_RECURSOS);
    link->frames_in.reset(ends[0]);
    link->frames_out.reset(ends[1]);
    link->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!link->stop) return fail(QVCOM_ERRO_RECURSOS);
    link->answered.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!link->answered) return fail(QVCOM_ERRO_RECURSOS);

    // Threads: on failure the record's destructor stops and joins whatever
    // was started.
    std::promise<pid_t> started;
    std::future<pid_t> receiver_tid = started.get_future();
    LinkRecord &record = *link;
    link->receiver = std::thread(
        [&record, started = std::move(started)]() mutable { thread_receive_func(record, started); });
    config_signal_handler(link->port.get(), receiver_tid.get());
    link->manager = std::thread([&record] { thread_commManager_func(record); });

    main_data.store(link.release());
    callbackRec.store(notify);
    set_last_error(QVCOM_ERRO_NENHUM);
    return 1;
}

}  // namespace

void LinkRecord::stop_threads() {
    if (stop) {
        const std::uint64_t one = 1;
        (void)posix_io::retry_on_eintr([&] { return ::write(stop.get(), &one, sizeof one); });
    }
    if (receiver.joinable()) receiver.join();
    if (manager.joinable()) manager.join();
}

int config_serial_interface(int owner, const char *port_name, const char *speed, void (*notify)(int)) {
    std::scoped_lock lock(send_mutex, receive_mutex);
    try {
        return open_link(owner, port_name, speed, notify);
    } catch (const std::exception &) {
        // Out of memory or threads: everything opened so far is closed again.
        return fail(QVCOM_ERRO_RECURSOS);
    }
}

void destruir_interface() {
    std::unique_ptr<LinkRecord> link;
    {
        // Unpublished first, under both locks: no send or take is using the
        // record, and none can start on it any more.
        std::scoped_lock lock(send_mutex, receive_mutex);
        link.reset(main_data.exchange(nullptr));
    }
    if (!link) return;
    // The notification function may still be running on the manager thread;
    // it is joined outside the locks, so a call it makes into the library
    // cannot deadlock against this close.
    link->stop_threads();
    if (link->trace) link->trace->note("ligacao fechada");
    link.reset();
    set_last_error(QVCOM_ERRO_NENHUM);
}

int link_device(char *buffer, int capacity) {
    std::lock_guard taking(receive_mutex);
    const LinkRecord *link = main_data.load();
    if (link == nullptr) return fail(QVCOM_ERRO_SEM_LINK);
    if (buffer == nullptr || capacity <= 0 || link->device.size() >= static_cast<std::size_t>(capacity))
        return fail(QVCOM_ERRO_PARAMETRO);
    std::memcpy(buffer, link->device.c_str(), link->device.size() + 1);
    set_last_error(QVCOM_ERRO_NENHUM);
    return static_cast<int>(link->device.size());
}

int link_receiving(std::uint64_t &mark) {
    std::lock_guard taking(receive_mutex);
    LinkRecord *link = main_data.load();
    if (link == nullptr) return fail(QVCOM_ERRO_SEM_LINK);
    set_last_error(QVCOM_ERRO_NENHUM);
    // One past the stream's place, so that 0 stays "not set".
    if (mark == 0) mark = arrived_so_far(*link) + 1;
    const std::uint64_t through = mark - 1;
    if (link->line_down.load()) return 0;  // nothing more will be read
    // The bytes first, then the frames: the receive thread counts a read as
    // cut only after its frames are counted, so a frame cut between the two
    // looks is seen by the second.
    if (link->bytes_cut.load() < through) return 1;
    const std::uint64_t dealt = link->frames_dealt.load();
    return link->frames_cut.load() > dealt && link->dealt_through.load() < through ? 1 : 0;
}

int end_reception() {
    std::lock_guard taking(receive_mutex);
    LinkRecord *link = main_data.load();
    if (link == nullptr) return fail(QVCOM_ERRO_SEM_LINK);
    // The trace shows it on each frame left unanswered from now on.
    link->answering.store(false);
    set_last_error(QVCOM_ERRO_NENHUM);
    return 1;
}

void note_in_trace(const char *text) {
    // Under the send lock: the link cannot close meanwhile.
    std::lock_guard lock(send_mutex);
    const LinkRecord *link = main_data.load();
    if (link != nullptr && link->trace && text != nullptr) link->trace->note(text);
}

// ---- Shared with the sending side ----------------------------------------------------

bool write_to_port(LinkRecord &link, const unsigned char *data, std::size_t size) {
    std::lock_guard lock(link.port_writes);
    return posix_io::write_all(link.port.get(), data, size);
}

#include "printer_line.h"

#include <pthread.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <span>
#include <string>

#include "console_io.h"
#include "qvcom.h"
#include "reading_file.h"
#include "wakeup.h"

std::atomic<int> flag{0};

void callback(int bytes) {
    flag.store(bytes);
    // After the store: whoever the wake-up rouses finds the count.
    signal_wakeup(delivery_wakeup());
}

namespace {

// The library's own fetch argument; it has never bounded any wait.
constexpr int kFetchSeconds = 10;

// Starts the library's link. Its threads are created inside this call and
// inherit the caller's signal mask: with the stop signals blocked there, an
// interrupt or termination signal always lands on the console's thread,
// whose waits it ends.
int start_library_link(const PortChoice &choice) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal_number);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    const auto given = [](const std::string &text) { return text.empty() ? nullptr : text.c_str(); };
    const int result = choice.any() ? QVCOM_ConfigurarInterfaceEm(given(choice.port), given(choice.speed), callback)
                                    : QVCOM_ConfigurarInterface(callback);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace

LinkCalls library_link(const PortChoice &choice) {
    return {QVCOM_EnviarDados,
            QVCOM_ObterRetorno,
            QVCOM_ObterUltimoErro,
            delivery_wakeup(),
            [choice] { return start_library_link(choice); },
            QVCOM_DestruirInterface,
            [] {
                QVCOM_DetalheErro detail{};
                QVCOM_ObterDetalheErro(&detail);
                return detail;
            },
            [](const std::string &text) { QVCOM_AnotarRastro(text.c_str()); }};
}

PrinterLine::PrinterLine(LinkCalls link, CaptureLimits limits, std::atomic<int> &notified, bool link_open)
    : link_(std::move(link)), limits_(limits), notified_(notified), open_(link_open) {}

bool PrinterLine::reopen() {
    close();
    // Whatever was followed on the old link is no more.
    following_ = false;
    down_ = false;
    failure_reason_ = QVCOM_ERRO_NENHUM;
    failure_detail_ = {};
    if (!link_.open) {
        failure_reason_ = QVCOM_ERRO_SEM_LINK;
        return false;
    }
    open_ = link_.open() > 0;
    if (!open_ && link_.last_error) failure_reason_ = link_.last_error();
    if (!open_ && link_.failure_detail) failure_detail_ = link_.failure_detail();
    if (open_) take_note_of_earlier_reading();
    return open_;
}

void PrinterLine::close() {
    if (open_ && owns_link() && !down_ && earlier_reading_arriving()) leave_note_of_earlier_reading();
    else forget_note();
    if (open_ && link_.close) link_.close();
    open_ = false;
}

void PrinterLine::leave_note_of_earlier_reading() {
    using namespace std::chrono;
    const auto last_byte = system_clock::now() - duration_cast<system_clock::duration>(Clock::now() - last_arrival_);
    char note[64];
    std::snprintf(note, sizeof note, "%lld %lld\n",
                  static_cast<long long>(duration_cast<milliseconds>(last_byte.time_since_epoch()).count()),
                  static_cast<long long>(duration_cast<milliseconds>(silence_limit_).count()));
    // Written whole or not at all; a directory that takes no note only
    // loses this run's knowledge, as before.
    ReadingFile file(kEarlierReadingNote);
    if (file.write(note)) file.commit();
    noted_ = true;
    noted_at_ = Clock::now();
}

void PrinterLine::note_reading_under_way(Clock::time_point last_arrival, Clock::duration silence_limit, bool at_once) {
    if (!owns_link() || !open_) return;
    if (!at_once && noted_ && Clock::now() - noted_at_ < kNoteRefresh) return;
    last_arrival_ = last_arrival;
    silence_limit_ = silence_limit;
    leave_note_of_earlier_reading();
}

void PrinterLine::forget_note() {
    if (!noted_) return;
    ::unlink(kEarlierReadingNote);
    noted_ = false;
}

void PrinterLine::take_note_of_earlier_reading() {
    if (!owns_link()) return;
    const int fd = retry_on_eintr([] { return ::open(kEarlierReadingNote, O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
    if (fd < 0) return;
    char note[64] = {};
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, note, sizeof note - 1); });
    ::close(fd);
    long long last_byte_ms = 0, silence_ms = 0;
    if (n <= 0 || std::sscanf(note, "%lld %lld", &last_byte_ms, &silence_ms) != 2 || silence_ms <= 0) {
        ::unlink(kEarlierReadingNote);
        return;
    }
    using namespace std::chrono;
    const auto since_last_byte =
        system_clock::now().time_since_epoch() - duration_cast<system_clock::duration>(milliseconds(last_byte_ms));
    if (since_last_byte < system_clock::duration::zero() || since_last_byte >= milliseconds(silence_ms)) {
        ::unlink(kEarlierReadingNote);
        return;
    }
    // Taken: this run follows the reading from here, and the note stays
    // until that reading has ended, in case this run is killed too.
    noted_ = true;
    noted_at_ = Clock::now() - kNoteRefresh;
    // Where in its records the earlier reading stood is lost with the old
    // run: a fresh parser finds its end marker all the same.
    parser_ = ReadingParser();
    last_arrival_ = Clock::now() - duration_cast<Clock::duration>(since_last_byte);
    silence_limit_ = milliseconds(silence_ms);
    following_ = true;
}

int PrinterLine::fetch(unsigned char *buffer, int capacity) {
    const int n = link_.fetch(buffer, capacity, kFetchSeconds);
    if (n > 0) return std::min(n, capacity);
    if (link_.last_error && link_.last_error() == QVCOM_ERRO_LINHA_CAIU) down_ = true;
    return 0;
}

int PrinterLine::send(const std::string &command) {
    const int acknowledged = link_.send(command.data(), static_cast<int>(command.size()));
    if (acknowledged <= 0 && link_.last_error && link_.last_error() == QVCOM_ERRO_LINHA_CAIU) down_ = true;
    return acknowledged;
}

bool PrinterLine::take_stray() {
    // The wake-up before the notification, the notification before the
    // fetch: bytes announced meanwhile wake the next wait.
    drain_wakeup(link_.wakeup);
    notified_.exchange(0);
    const Clock::time_point round_end = Clock::now() + kFetchRound;
    unsigned char chunk[kChunkCapacity];
    for (;;) {
        const int n = fetch(chunk, kChunkCapacity);
        if (n <= 0) return false;
        drop(chunk, static_cast<std::size_t>(n));
        if (Clock::now() >= round_end) return true;
    }
}

void PrinterLine::drop(const unsigned char *bytes, std::size_t count) {
    stray_bytes_ += count;
    last_arrival_ = Clock::now();
    std::string text;  // dropped
    while (count > 0) {
        if (!following_ || parser_.finished()) {
            // Bytes that follow no reading we know of start one: its end
            // marker (or the silence) tells when the printer is done.
            parser_ = ReadingParser();
            silence_limit_ = limits_.silence_after_ack;
            following_ = true;
        }
        text.clear();
        const std::size_t taken = parser_.feed(std::span<const unsigned char>(bytes, count), text);
        bytes += taken;
        count -= taken;
    }
    if (parser_.finished()) forget_note();
    else note_reading_under_way(last_arrival_, silence_limit_, false);
}

bool PrinterLine::earlier_reading_arriving() {
    if (!following_) return false;
    if (parser_.finished() || Clock::now() - last_arrival_ >= silence_limit_) following_ = false;
    if (!following_) forget_note();
    return following_;
}

void PrinterLine::follow(const ReadingParser &parser, Clock::time_point last_arrival, Clock::duration silence_limit) {
    parser_ = parser;
    last_arrival_ = last_arrival;
    silence_limit_ = silence_limit;
    following_ = !parser.finished();
    if (following_) note_reading_under_way(last_arrival, silence_limit, true);
    else forget_note();
}

#include "core/printer_line.h"

#include <pthread.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "core/output.h"
#include "core/waits.h"
#include "core/port_note.h"
#include "qvcom.h"
#include "core/reading_file.h"
#include "core/wakeup.h"
#include "posix_io.h"

std::atomic<int> flag{0};

void callback(int bytes) {
    flag.store(bytes);
    // After the store: whoever the wake-up rouses finds the count.
    signal_wakeup(delivery_wakeup());
}

namespace {

// The library's own fetch argument; it has never bounded any wait.
constexpr int kFetchSeconds = 10;
// How long a closing line takes what the library still holds.
constexpr auto kCloseDrain = std::chrono::milliseconds(200);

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
    LinkCalls calls{QVCOM_EnviarDados,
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
    calls.device = [] {
        char device[PATH_MAX];  // a ports.ini path of any length
        return QVCOM_ObterDispositivo(device, sizeof device) > 0 ? std::string(device) : std::string();
    };
    calls.send_stoppable = [](const void *data, int length) {
        return QVCOM_EnviarDadosComParada(data, length, stop_wakeup_descriptor());
    };
    calls.receiving = [](unsigned long long &mark) { return QVCOM_RecepcaoPendente(&mark) == 1; };
    calls.end_reception = [] { (void)QVCOM_EncerrarRecepcao(); };
    return calls;
}

PrinterLine::PrinterLine(LinkCalls link, CaptureLimits limits, std::atomic<int> &notified, bool link_open)
    : link_(std::move(link)), limits_(limits), notified_(notified), open_(link_open) {}

bool PrinterLine::reopen() {
    close_leaving_note();
    // Whatever was followed on the old link is in its note now.
    following_ = false;
    listening_for_resend_ = false;
    noted_ = false;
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
    if (open_ && owns_link()) {
        device_ = link_.device ? link_.device() : std::string();
        take_note_of_earlier_reading();
        check_notes_usable();
    }
    return open_;
}

void PrinterLine::close_leaving_note() {
    if (!open_) return;
    if (owns_link()) {
        const bool place_known = take_the_rest();
        settle_earlier_reading();
        if (following_ && !listening_for_resend_) write_note(true, place_known);
    }
    if (link_.close) link_.close();
    open_ = false;
}

// Reception ends first: a frame the link answered after this run's last
// look would be lost with the link while the printer counts it as received,
// and with the end marker in it, the note would keep the next run waiting
// out the silence limit for a reading that had ended. Frames that come
// afterwards go unanswered, and the printer sends them again to the next
// run. What the library holds then, and what is on its way, is part of the
// stream: taken now, the parser's place is exact when the note is written.
// A printer that never pauses must not keep the program from leaving
// through a link that answers until it closes: after a few rounds the
// place counts as unknown. True when the place is known.
bool PrinterLine::take_the_rest() {
    if (link_.end_reception) link_.end_reception();
    return catch_up(link_.end_reception ? Clock::duration(limits_.catch_up) : Clock::duration(kCloseDrain),
                    [this] { return take_stray(); }, [] { return false; });
}

bool PrinterLine::catch_up(Clock::duration bound, const std::function<bool()> &round,
                           const std::function<bool()> &enough) {
    constexpr auto kCatchUpLook = std::chrono::milliseconds(20);
    unsigned long long mark = 0;
    const Clock::time_point give_up = Clock::now() + bound;
    for (;;) {
        // Asked before the fetch: once nothing up to the mark is on its way,
        // all of it is in the delivery pipe, and one round takes it (a
        // round drains a full pipe many times over).
        const bool on_its_way = link_.receiving && link_.receiving(mark);
        const bool more = round();
        if (!on_its_way) return !more;
        if (enough() || Clock::now() >= give_up) return false;
        if (more) continue;
        pollfd watch{link_.wakeup, POLLIN, 0};
        (void)posix_io::poll_until(&watch, 1, Clock::now() + kCatchUpLook);
    }
}

void PrinterLine::write_note(bool at_close, bool place_known) {
    if (device_.empty()) return;
    using namespace std::chrono;
    PortNote note = port_note_now();
    const std::int64_t now = note.written_ms;
    // The silence counts from the reading's last byte, also for a run that
    // stops listening now: a chain of runs must not keep a printer that
    // stopped long ago in the note.
    note.last_byte_ms = now - duration_cast<milliseconds>(Clock::now() - last_arrival_).count();
    note.last_byte_ms = std::clamp<std::int64_t>(note.last_byte_ms, 0, now);
    note.silence_ms = std::max<std::int64_t>(1, duration_cast<milliseconds>(silence_limit_).count());
    // While the reading arrives, the run may yet be killed anywhere past
    // this place: only a closing run knows where the next one starts.
    note.parser = at_close && place_known ? parser_.position() : "?";
    note.arriving = true;
    if (!write_port_note(device_, note) && note_warning_.empty()) {
        const int error = errno;
        note_warning_ = "a nota da leitura em curso nao pode ser gravada em " + port_note_directory() + " (" +
                        std::strerror(error) + "): se este programa for interrompido, a proxima execucao nesta "
                        "porta so se protege escutando antes do primeiro comando";
        write_output(stderr, "Tramelino: aviso: " + note_warning_ + ".\n");
    }
    noted_ = true;
    noted_at_ = Clock::now();
}

void PrinterLine::check_notes_usable() {
    if (device_.empty()) return;
    // Whatever the reason (no such directory and none can be made, not
    // writable, owned by another user), the next run will find no note of
    // this one, and this run may have found none of the last one's.
    if (port_notes_usable(device_)) return;
    const int error = errno;
    note_warning_ = "nenhuma nota de leitura em curso pode ser gravada em " + port_note_directory() + " (" +
                    std::strerror(error) + "): antes do primeiro comando o programa escuta a porta por " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.listen_without_notes).count()) +
                    " s, por uma leitura anterior ainda em curso";
    write_output(stderr, "Tramelino: aviso: " + note_warning_ + ".\n");
    if (following_ || limits_.listen_without_notes <= Clock::duration::zero()) return;
    parser_ = ReadingParser();
    last_arrival_ = Clock::now();
    silence_limit_ = limits_.listen_without_notes;
    following_ = true;
    taken_over_ = true;
    listening_for_resend_ = true;
}

void PrinterLine::note_reading_under_way(Clock::time_point last_arrival, Clock::duration silence_limit, bool at_once) {
    if (!owns_link() || !open_) return;
    if (!at_once && noted_ && Clock::now() - noted_at_ < kNoteRefresh) return;
    last_arrival_ = last_arrival;
    silence_limit_ = silence_limit;
    write_note(false);
}

void PrinterLine::settle_note() {
    if (!noted_) return;
    settle_port_note(device_);
    noted_ = false;
}

namespace {

std::int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A time read back from a note, as far back from `now` as it says; never in
// the future and never further back than `bound`.
std::chrono::milliseconds since(std::int64_t then_ms, std::chrono::milliseconds bound, std::int64_t now) {
    const std::int64_t ago = then_ms >= now ? 0 : now - then_ms;
    return std::min(std::chrono::milliseconds(ago), bound);
}

}  // namespace

// The note of an older version, in the working directory: "<ms of the last
// byte> <ms of silence>". Honoured once (bounded as any note), then removed.
void PrinterLine::take_legacy_note() {
    const posix_io::SmallFile note = posix_io::read_small_file(kLegacyEarlierReadingNote, 4096, posix_io::Links::refuse);
    if (!note && note.error != EINVAL && note.error != EFBIG) return;  // none, or none to remove
    ::unlink(kLegacyEarlierReadingNote);
    if (!note || note.text.empty()) return;
    // One line, its two numbers apart by a space; a time stamp from the
    // future is no note of a reading that arrived.
    std::string_view text(note.text);
    if (text.ends_with('\n')) text.remove_suffix(1);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return;
    const std::optional<long long> last_byte_ms =
        posix_io::parse_whole_number(text.substr(0, space), 0LL, static_cast<long long>(wall_clock_ms()));
    const std::optional<long long> silence_ms =
        posix_io::parse_whole_number(text.substr(space + 1), 1LL, std::numeric_limits<long long>::max());
    if (!last_byte_ms || !silence_ms) return;
    const auto silence = std::min<Clock::duration>(std::chrono::milliseconds(*silence_ms), limits_.silence_after_ack);
    const auto quiet_for =
        since(*last_byte_ms, std::chrono::duration_cast<std::chrono::milliseconds>(silence), wall_clock_ms());
    if (quiet_for >= silence) return;
    parser_ = ReadingParser();
    last_arrival_ = Clock::now() - quiet_for;
    silence_limit_ = silence;
    following_ = true;
    taken_over_ = true;
}

void PrinterLine::take_note_of_earlier_reading() {
    take_legacy_note();
    const std::optional<PortNote> note = read_port_note(device_);
    if (!note || !note->arriving) {
        if (following_) write_note(false);
        return;
    }
    // Never longer than this run's own silence limit, whatever the note says.
    const auto silence = std::min<Clock::duration>(std::chrono::milliseconds(note->silence_ms), limits_.silence_after_ack);
    const auto quiet_for =
        since(note->last_byte_ms, std::chrono::duration_cast<std::chrono::milliseconds>(silence), boot_clock_ms());
    if (quiet_for >= silence) {
        if (following_) write_note(false);
        return;
    }
    // A newer legacy note loses to the port's own.
    ReadingParser parser;
    if (!parser.resume(note->parser)) parser = ReadingParser();
    parser_ = parser;
    last_arrival_ = Clock::now() - quiet_for;
    silence_limit_ = silence;
    following_ = true;
    taken_over_ = true;
    // This run follows the reading from here; the note stays (now this
    // user's too) until the reading has ended, in case this run is killed.
    write_note(false);
}

int PrinterLine::fetch(unsigned char *buffer, int capacity) {
    const int n = link_.fetch(buffer, capacity, kFetchSeconds);
    if (n > 0) return std::min(n, capacity);
    if (link_.last_error && link_.last_error() == QVCOM_ERRO_LINHA_CAIU) down_ = true;
    return 0;
}

int PrinterLine::send(const std::string &command) {
    // A stop requested by now sends nothing.
    if (stop_requested()) return 0;
    const auto &send = link_.send_stoppable ? link_.send_stoppable : link_.send;
    const int acknowledged = send(command.data(), static_cast<int>(command.size()));
    if (acknowledged <= 0 && link_.last_error && link_.last_error() == QVCOM_ERRO_LINHA_CAIU) down_ = true;
    return acknowledged;
}

bool PrinterLine::take_stray() {
    // The wake-up before the notification, the notification before the
    // fetch: bytes announced meanwhile wake the next wait.
    drain_wakeup(link_.wakeup);
    notified_.exchange(0);
    return fetch_round([this](const unsigned char *bytes, std::size_t count) {
        drop(bytes, count);
        return true;
    });
}

void PrinterLine::drop(const unsigned char *bytes, std::size_t count) {
    stray_bytes_ += count;
    last_arrival_ = Clock::now();
    if (listening_for_resend_) {
        // A frame of a reading nobody answered: followed now like any
        // reading, with the whole silence limit.
        listening_for_resend_ = false;
        silence_limit_ = limits_.silence_after_ack;
    }
    std::string text;  // dropped
    while (count > 0) {
        if (!following_ || parser_.finished()) {
            // Bytes that follow no reading we know of start one: its end
            // marker (or the silence) tells when the printer is done. After
            // an end marker of a reading taken over, they show that the
            // marker was not the end: the reading goes on, place unknown.
            parser_ = ReadingParser();
            if (!following_) taken_over_ = false;
            silence_limit_ = limits_.silence_after_ack;
            following_ = true;
        }
        text.clear();
        const std::size_t taken = parser_.feed(std::span<const unsigned char>(bytes, count), text);
        bytes += taken;
        count -= taken;
    }
    if (!settle_earlier_reading()) return;
    if (parser_.finished()) {
        // The end marker of a reading taken over, waiting for its quiet: a
        // run killed now leaves the next one only the rest of that quiet.
        note_reading_under_way(last_arrival_, limits_.quiet_after_taken_over_end, true);
        return;
    }
    note_reading_under_way(last_arrival_, silence_limit_, false);
}

bool PrinterLine::ended(Clock::time_point now) const {
    if (now - last_arrival_ >= silence_limit_) return true;
    if (!parser_.finished()) return false;
    return !taken_over_ || now - last_arrival_ >= limits_.quiet_after_taken_over_end;
}

// Only listening for a resend is no reading known to arrive.
bool PrinterLine::earlier_reading_arriving() const {
    return following_ && !listening_for_resend_ && !ended(Clock::now());
}

bool PrinterLine::settle_earlier_reading() {
    if (!following_) return false;
    if (!ended(Clock::now())) return true;
    following_ = false;
    taken_over_ = false;
    listening_for_resend_ = false;
    settle_note();
    return false;
}

const char *earlier_wait_end_word(EarlierWaitEnd by) {
    switch (by) {
    case EarlierWaitEnd::none: return "";
    case EarlierWaitEnd::operator_said: return "operador";
    case EarlierWaitEnd::option: return "opcao";
    }
    return "";
}

PrinterLine::Clock::duration PrinterLine::earlier_time_left() const {
    Clock::duration limit = silence_limit_;
    if (parser_.finished() && taken_over_) limit = std::min<Clock::duration>(limit, limits_.quiet_after_taken_over_end);
    return std::max(Clock::duration::zero(), last_arrival_ + limit - Clock::now());
}

void PrinterLine::end_earlier_reading(EarlierWaitEnd by) {
    following_ = false;
    taken_over_ = false;
    listening_for_resend_ = false;
    noted_ = false;
    if (link_.note)
        link_.note(std::string("espera pela leitura anterior encerrada: por=") + earlier_wait_end_word(by) + " bytes=" +
                   std::to_string(stray_bytes_));
    if (device_.empty()) return;
    // Not removed but replaced: another user's note of the reading holds
    // for everyone else, yet no longer for this user.
    PortNote note = port_note_now();
    note.silence_ms = 1;
    note.arriving = false;
    note.parser = "?";
    (void)write_port_note(device_, note);
}

void PrinterLine::follow(const ReadingParser &parser, Clock::time_point last_arrival, Clock::duration silence_limit) {
    parser_ = parser;
    last_arrival_ = last_arrival;
    silence_limit_ = silence_limit;
    following_ = !parser.finished();
    taken_over_ = false;
    listening_for_resend_ = false;
    if (following_) note_reading_under_way(last_arrival, silence_limit, true);
    else settle_note();
}

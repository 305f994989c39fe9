#include "capture.h"

#include <algorithm>
#include <cctype>

#include "messages.h"
#include "qvcom.h"
#include "reading_file.h"
#include "reading_parser.h"
#include "wakeup.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChunkCapacity = 1024;
constexpr int kFetchSeconds = 10;
// From this much silence on, the screen counts down to the end of the capture.
constexpr auto kShowSilenceAfter = std::chrono::seconds(15);

int whole_seconds(Clock::duration duration) {
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(duration).count());
}

bool is_cancel(const std::string &line) {
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        return c == 'C' || c == 'c';
    }
    return false;
}

class Capture {
public:
    Capture(Console &con, int entry, std::atomic<int> &flag, const LinkCalls &link, const CaptureLimits &limits)
        : con_(con), entry_(entry), flag_(flag), link_(link), limits_(limits), file_(reading_file_name(entry)) {}

    CaptureResult run(const std::string &command);

private:
    enum class CycleWait { elapsed, delivered, cancel, stop };

    CycleWait wait_cycle(Clock::time_point deadline);
    bool take_announced();
    bool fetch_waiting();
    void discard_stale_input();
    Clock::duration silence_limit() const;
    std::string unacknowledged_notice() const;
    void draw_progress();
    CaptureResult completed();
    CaptureResult interrupted(CaptureEnd end);
    CaptureResult file_failure(bool created);
    CaptureResult finish_screen();

    Console &con_;
    const int entry_;
    std::atomic<int> &flag_;
    const LinkCalls &link_;
    const CaptureLimits &limits_;
    ReadingFile file_;
    ReadingParser parser_;
    std::string text_;  // text of the latest chunk
    std::size_t received_text_ = 0;
    bool acknowledged_ = false;
    int send_reason_ = QVCOM_ERRO_NENHUM;
    bool received_any_ = false;
    bool line_down_ = false;  // the port went away: nothing more will arrive
    bool input_open_ = true;
    int cycle_counter_ = 2;
    Clock::time_point last_arrival_;
};

CaptureResult Capture::run(const std::string &command) {
    // The file comes first: a reading that cannot be stored is not asked for.
    if (!file_.is_open()) return file_failure(false);
    discard_stale_input();
    acknowledged_ = link_.send(command.data(), static_cast<int>(command.size())) > 0;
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
            if (!take_announced()) return file_failure(true);
            if (parser_.finished()) return completed();
        }
        if (waited == CycleWait::cancel || waited == CycleWait::stop) {
            // An interrupt or termination signal cancels as the operator
            // does, and the program leaves after the screen. What already
            // arrived belongs in the kept text; it may even hold the end
            // marker.
            if (waited == CycleWait::stop) input_open_ = false;
            drain_wakeup(link_.wakeup);
            flag_.exchange(0);
            if (!fetch_waiting()) return file_failure(true);
            return parser_.finished() ? completed() : interrupted(CaptureEnd::cancelled);
        }
        // A notification whose wake-up was not seen (none, or its signal
        // failed) is served here, once a cycle. The fetch runs even without
        // one: an empty fetch is also how the library tells that the line
        // dropped, and then nothing more can come.
        drain_wakeup(link_.wakeup);
        flag_.exchange(0);
        if (!fetch_waiting()) return file_failure(true);
        if (parser_.finished()) return completed();
        if (line_down_) return interrupted(CaptureEnd::line_down);
        draw_progress();
        ++cycle_counter_;
        if (Clock::now() - last_arrival_ >= silence_limit()) {
            flag_.exchange(0);
            if (!fetch_waiting()) return file_failure(true);
            return parser_.finished() ? completed() : interrupted(CaptureEnd::silence);
        }
    }
}

Capture::CycleWait Capture::wait_cycle(Clock::time_point deadline) {
    for (;;) {
        switch (wait_for_input(con_, deadline, link_.wakeup, input_open_)) {
        case InputWait::timeout: return CycleWait::elapsed;
        case InputWait::woken: return CycleWait::delivered;
        case InputWait::stopped: return CycleWait::stop;
        case InputWait::ready: break;
        }
        std::optional<std::string> line = read_line(con_, 80);
        if (!line) {
            // The capture goes on (the printer is printing a legal record);
            // the program leaves after it.
            input_open_ = false;
            continue;
        }
        if (is_cancel(*line)) return CycleWait::cancel;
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

std::string Capture::unacknowledged_notice() const {
    if (send_reason_ == QVCOM_ERRO_SEM_LINK) return "O comando nao foi enviado: " + reason_text(send_reason_) + ".";
    return "O ECF nao confirmou o comando: " + reason_text(send_reason_) + ".";
}

Clock::duration Capture::silence_limit() const {
    return (acknowledged_ || received_any_) ? Clock::duration(limits_.silence_after_ack)
                                            : Clock::duration(limits_.silence_unacknowledged);
}

void Capture::draw_progress() {
    clear_screen(con_);
    put(con_, "\n\n\n\tEmitindo leitura....");
    if (parser_.progress_mode()) {
        const auto &digits = parser_.progress_digits();
        print(con_, "\n\n\n\nProcessando informacoes.\nPorcentagem concluida: %c%c%c%c", digits[0], digits[1],
              digits[2], '%');
    } else if (cycle_counter_ % 150 > 74) {
        put(con_, "\n\n\n\nAguarde o termino da impressao...");
    } else {
        put(con_, "\n\n\n\nAguarde, imprimindo documento...");
    }
    put(con_, "\n");
    if (!acknowledged_) print(con_, "\n\n%s", unacknowledged_notice().c_str());
    const Clock::duration silent_for = Clock::now() - last_arrival_;
    if ((!acknowledged_ && !received_any_) || silent_for >= kShowSilenceAfter) {
        print(con_, "\nSem resposta do ECF: a leitura sera encerrada em %d segundos.",
              std::max(0, whole_seconds(silence_limit() - silent_for)));
    }
    put(con_, "\n\nPara cancelar digite C e pressione <ENTER>.\n");
}

CaptureResult Capture::completed() {
    if (!file_.commit()) return file_failure(true);
    // The reading is safe on disk; the operator still gets the last
    // progress screen for a moment before the completion screen.
    draw_progress();
    ++cycle_counter_;
    sleep_for(limits_.before_report);
    clear_screen(con_);
    put(con_, "\n\n\n\tImpressao concluida!");
    print(con_, "\n\tA leitura foi gravada no arquivo %s", file_.name().c_str());
    CaptureResult result = finish_screen();
    result.end = CaptureEnd::completed;
    return result;
}

CaptureResult Capture::interrupted(CaptureEnd end) {
    const std::string partial = partial_file_name(entry_);
    const bool kept = file_.keep_as(partial);
    clear_screen(con_);
    if (end == CaptureEnd::cancelled) {
        put(con_, "\n\n\n\tLeitura cancelada pelo operador.");
    } else if (end == CaptureEnd::line_down) {
        put(con_, "\n\n\n\tLeitura interrompida: a conexao com o ECF caiu (cabo ou adaptador desconectado?).");
    } else {
        print(con_, "\n\n\n\tLeitura interrompida: o ECF nao enviou nada em %d segundos.",
              whole_seconds(silence_limit()));
        if (!acknowledged_) print(con_, "\n\t%s", unacknowledged_notice().c_str());
    }
    if (kept) {
        print(con_, "\n\tO texto recebido (%zu bytes) foi gravado no arquivo %s", received_text_, partial.c_str());
    } else {
        print(con_, "\n\tErro ao gravar o arquivo %s: %s.", partial.c_str(), file_error_text(file_.error()).c_str());
    }
    print(con_, "\n\tO arquivo %s nao foi alterado.", file_.name().c_str());
    CaptureResult result = finish_screen();
    result.end = end;
    return result;
}

CaptureResult Capture::file_failure(bool created) {
    clear_screen(con_);
    if (!created) {
        print(con_, "\n\n\n\tErro ao criar o arquivo %s: %s.", file_.name().c_str(),
              file_error_text(file_.error()).c_str());
        put(con_, "\n\tO comando nao foi enviado ao ECF.");
    } else {
        print(con_, "\n\n\n\tErro ao gravar o arquivo %s: %s.", file_.name().c_str(),
              file_error_text(file_.error()).c_str());
        print(con_, "\n\tA leitura foi interrompida e o arquivo %s nao foi alterado.", file_.name().c_str());
    }
    CaptureResult result = finish_screen();
    result.end = CaptureEnd::file_error;
    return result;
}

CaptureResult Capture::finish_screen() {
    const std::string prompt = std::string(kPressEnter) + "\n";
    bool input_open = input_open_;
    if (input_open) {
        input_open = wait_enter(con_, prompt);
    } else {
        put(con_, prompt);
    }
    return {CaptureEnd::completed, input_open};
}

}  // namespace

LinkCalls library_link() {
    return {QVCOM_EnviarDados, QVCOM_ObterRetorno, QVCOM_ObterUltimoErro, delivery_wakeup()};
}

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

CaptureResult capture_reading(Console &con, int entry, const std::string &command, std::atomic<int> &flag,
                              const LinkCalls &link, const CaptureLimits &limits) {
    Capture capture(con, entry, flag, link, limits);
    return capture.run(command);
}

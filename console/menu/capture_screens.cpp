// The menu's face of the capture: the progress, completion and failure
// screens, and "C" + ENTER to cancel.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "menu/capture_screens.h"
#include "menu/prompts.h"
#include "core/messages.h"
#include "qvcom.h"
#include "core/printer_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// Of a line the operator types, only its start decides; the rest is not kept.
constexpr std::size_t kKeptLine = 80;

// From this much silence on, the screen counts down to the end of the capture.
constexpr auto kShowSilenceAfter = std::chrono::seconds(15);



}  // namespace

CaptureScreens::CaptureScreens(Console &con) : con_(con) {}

int CaptureScreens::operator_descriptor() { return input_open_ ? fileno(con_.in) : -1; }

bool CaptureScreens::operator_pending() { return input_open_ && input_buffered(con_); }

// Never waits for the operator: what the stream already holds, or one
// read of what the terminal has (poll said it has some). A line typed
// without its end is kept until its end comes; on a terminal, text pushed
// by Ctrl-D is a line of its own (so "xyz", Ctrl-D, "C" + ENTER cancels),
// and a Ctrl-D alone is not the end of the operator's input: cancel stays
// possible and the keypress is forgotten with the capture.
bool CaptureScreens::operator_cancels() {
    char bytes[256];
    std::size_t got = 0;
    bool line_pushed = false;
    if (input_buffered(con_)) {
        while (got < sizeof bytes && input_buffered(con_)) bytes[got++] = static_cast<char>(getc(con_.in));
    } else {
        const int input = fileno(con_.in);
        if (input < 0) return false;
        pollfd ready{input, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) return false;  // nothing after all; looked at again later
        const ssize_t n = ::read(input, bytes, sizeof bytes);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
        const bool terminal = isatty(input) != 0;
        const bool hung_up = (ready.revents & (POLLHUP | POLLERR)) != 0;
        if (n == 0 && terminal && !hung_up) return false;  // Ctrl-D at a line's start
        if (n <= 0) {
            // End of input, or the terminal is gone. The capture goes on
            // (the printer is printing a legal record); the program leaves
            // after it.
            input_open_ = false;
            return false;
        }
        got = static_cast<std::size_t>(n);
        // A terminal in line mode hands over whole lines; one that ends
        // without its line end was pushed by Ctrl-D (or filled the buffer).
        line_pushed = terminal && got < sizeof bytes && bytes[got - 1] != '\n';
    }
    bool cancel = false;
    for (std::size_t i = 0; i < got; ++i) {
        if (bytes[i] != '\n') {
            if (typed_.size() < kKeptLine) typed_.push_back(bytes[i]);
            continue;
        }
        cancel = cancel || is_cancel(typed_);
        typed_.clear();
    }
    if (line_pushed) {
        cancel = cancel || is_cancel(typed_);
        typed_.clear();
    }
    return cancel;
}

// The progress and wait screens are redraws: a terminal that takes no
// output never holds the capture (console_io.h).
void CaptureScreens::progress(const CaptureStatus &status) {
    Redraw redraw(con_);
    clear_screen(con_);
    put(con_, "\n\n\n\tEmitindo leitura....");
    if (status.progress_mode) {
        const auto &digits = status.progress_digits;
        print(con_, "\n\n\n\nProcessando informacoes.\nPorcentagem concluida: %c%c%c%c", digits[0], digits[1],
              digits[2], '%');
    } else if (status.cycle % 150 > 74) {
        put(con_, "\n\n\n\nAguarde o termino da impressao...");
    } else {
        put(con_, "\n\n\n\nAguarde, imprimindo documento...");
    }
    put(con_, "\n");
    print(con_, "Recebidos: %zu bytes em %s\n", status.text_bytes, minutes_and_seconds(status.elapsed).c_str());
    if (const auto &remaining = status.remaining) {
        print(con_, "Tempo restante estimado: %s\n", minutes_and_seconds(*remaining).c_str());
    }
    if (!status.acknowledged) print(con_, "\n\n%s", unacknowledged_notice(status.send_reason).c_str());
    if ((!status.acknowledged && !status.received_any) || status.silent_for >= kShowSilenceAfter) {
        print(con_, "\nSem resposta do ECF: a leitura sera encerrada em %d segundos.",
              std::max(0, whole_seconds(status.silence_limit - status.silent_for)));
    }
    put(con_, "\n\nPara cancelar digite C e pressione <ENTER>.\n");
}

void CaptureScreens::completed(const CaptureStatus &, const CaptureResult &result) {
    clear_screen(con_);
    put(con_, "\n\n\n\tImpressao concluida!");
    print(con_, "\n\tA leitura foi gravada no arquivo %s", result.reading_file.c_str());
    print(con_, "\n\tRecebidos: %zu bytes em %s", result.text_bytes, minutes_and_seconds(result.duration).c_str());
    finish_screen(result);
}

// Lines break before 80 columns, the terminal's width, with the longest
// file names and byte counts.
void CaptureScreens::interrupted(const CaptureStatus &status, const CaptureResult &result) {
    clear_screen(con_);
    if (result.end == CaptureEnd::cancelled || result.end == CaptureEnd::stopped) {
        put(con_, "\n\n\n\tLeitura cancelada pelo operador.");
    } else if (result.end == CaptureEnd::line_down) {
        put(con_, "\n\n\n\tLeitura interrompida: a conexao com o ECF caiu\n\t(cabo ou adaptador desconectado?).");
    } else if (result.end == CaptureEnd::refused) {
        put(con_, "\n\n\n\tLeitura nao realizada: o ECF recusou o comando\n\t(respondeu NAK as tres tentativas).");
    } else {
        print(con_, "\n\n\n\tLeitura interrompida: o ECF nao enviou nada em %d segundos.",
              whole_seconds(silence_waited(status)));
        if (!result.acknowledged) print(con_, "\n\t%s", unacknowledged_notice(result.send_reason).c_str());
    }
    if (!result.file_written.empty()) {
        print(con_, "\n\tO texto recebido (%zu bytes) foi gravado\n\tno arquivo %s", result.text_bytes,
              result.file_written.c_str());
    } else if (result.end == CaptureEnd::refused) {
        // Nothing was asked of the printer's stream: no file to speak of.
    } else if (result.text_bytes == 0 && file_is_there(result.partial_file)) {
        print(con_, "\n\tNenhum texto da leitura foi recebido:\n\to arquivo %s nao foi alterado.",
              result.partial_file.c_str());
    } else if (result.text_bytes == 0) {
        put(con_, "\n\tNenhum texto da leitura foi recebido.");
    } else {
        print(con_, "\n\tErro ao gravar o arquivo %s: %s.", result.partial_file.c_str(),
              file_error_text(result.file_error).c_str());
    }
    if (result.reading_file_kept) print(con_, "\n\tO arquivo %s nao foi alterado.", result.reading_file.c_str());
    finish_screen(result);
}

void CaptureScreens::file_failure(const CaptureStatus &, const CaptureResult &result) {
    clear_screen(con_);
    if (!result.sent) {
        print(con_, "\n\n\n\tErro ao criar o arquivo %s: %s.", result.reading_file.c_str(),
              file_error_text(result.file_error).c_str());
        put(con_, "\n\tO comando nao foi enviado ao ECF.");
    } else {
        print(con_, "\n\n\n\tErro ao gravar o arquivo %s: %s.", result.reading_file.c_str(),
              file_error_text(result.file_error).c_str());
        print(con_, "\n\tA leitura foi interrompida e o arquivo %s nao foi alterado.", result.reading_file.c_str());
    }
    finish_screen(result);
}

void CaptureScreens::not_sent(const CaptureStatus &, const CaptureResult &result) {
    // A wait given up goes straight back to the menu.
    if (result.end != CaptureEnd::link_unavailable) return;
    clear_screen(con_);
    put(con_, "\n\n\n\tA conexao com o ECF nao pode ser aberta.");
    put(con_, "\n\t" + fit_lines("Motivo: " + reason_text(result.send_reason, result.send_detail) + ".", 8, "\t"));
    put(con_, "\n\tO comando nao foi enviado ao ECF.");
    put(con_, "\n\n\tVerifique o cabo e o adaptador, ou selecione a opcao 7 no menu\n\tpara detectar o ECF.");
    finish_screen(result);
}

void CaptureScreens::waiting_for_earlier(const EarlierReadingStatus &status) {
    Redraw redraw(con_);
    clear_screen(con_);
    put(con_, "\n\n\n\tO ECF ainda esta enviando uma leitura anterior.");
    put(con_, "\n\tA nova leitura sera pedida assim que ela terminar.");
    print(con_, "\n\nRecebidos: %zu bytes em %s\n", status.bytes, minutes_and_seconds(status.waited).c_str());
    std::string arrival = earlier_arrival_text(status);
    std::string left = earlier_time_left_text(status);
    arrival[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(arrival[0])));
    left[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(left[0])));
    print(con_, "%s.\n%s.\n", arrival.c_str(), left.c_str());
    if (!status.note_warning.empty()) print(con_, "\n\tAviso: %s.", status.note_warning.c_str());
    put(con_, "\n\nPara desistir digite C e pressione <ENTER>.\n");
}

bool CaptureScreens::printer_gave_up_earlier() {
    if (!input_open_) return false;
    typed_.clear();
    const std::optional<bool> yes = ask_yes_no(
        con_, "A espera pela leitura anterior foi cancelada.\n\n"
              "O ECF foi desligado e ligado de novo, ou desistiu da leitura anterior?\n"
              "Com [S]im, a proxima leitura sera pedida sem esperar; com [N]ao, ela\n"
              "esperara de novo o fim da leitura anterior.");
    if (!yes) input_open_ = false;
    return yes.value_or(false);
}

void CaptureScreens::finish_screen(const CaptureResult &result) {
    for (const std::string &warning : result.audit_warnings) print(con_, "\n\tAviso: %s.", warning.c_str());
    // After a stop signal the program leaves at once: no ENTER is waited
    // for, so none is asked.
    if (stop_requested()) return;
    const std::string prompt = std::string(kPressEnter) + "\n";
    if (input_open_) {
        input_open_ = wait_enter(con_, prompt);
    } else {
        put(con_, prompt);
    }
}

CaptureResult capture_reading(Console &con, PrinterLine &line, int entry, const std::string &command) {
    CaptureScreens screens(con);
    CaptureResult result = perform_capture(screens, line, entry, command);
    result.input_open = screens.input_open() && !stop_requested();
    return result;
}

CaptureResult capture_reading(Console &con, int entry, const std::string &command, std::atomic<int> &flag,
                              const LinkCalls &link, const CaptureLimits &limits) {
    PrinterLine line(link, limits, flag, true);
    return capture_reading(con, line, entry, command);
}

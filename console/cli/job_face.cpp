#include "cli/job_face.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "core/messages.h"
#include "core/output.h"
#include "core/reading_file.h"
#include "core/waits.h"
#include "ostrine.h"
#include "port_identity.h"
#include "qvcom.h"
#include "core/printer_line.h"

namespace {

// Where this run talks to the printer, as far as it is known: "/dev/ttyUSB0
// a 9600 bit/s" (the port's name with the device when QVCOM.ini names it).
// `device` empty: the one the port stands for is not known.
std::string port_and_speed(const PortChoice &choice, const std::string &device) {
    char configured_port[50] = {};
    char configured_speed[50] = {};
    if (choice.port.empty() || choice.speed.empty()) read_config_file(configured_port, configured_speed);
    const std::string port = choice.port.empty() ? configured_port : choice.port;
    const std::string speed = choice.speed.empty() ? configured_speed : choice.speed;
    std::string where = device.empty() ? port : port.empty() || port == device ? device : port + " (" + device + ")";
    if (where.empty()) return "";  // QVCOM.ini unread: its reason says so
    if (!speed.empty()) where += " a " + speed + " bit/s";
    return where;
}

// The words of a file left as it was: only of one that exists.
std::string nothing_received(const std::string &partial_file, const std::string &folder) {
    if (file_is_there(partial_file))
        return "Nenhum texto da leitura foi recebido: o arquivo " + folder + partial_file + " nao foi alterado.";
    return "Nenhum texto da leitura foi recebido.";
}

}  // namespace

bool say(FILE *stream, const std::string &text) { return write_messages(stream, text); }

std::vector<std::string> record_words(const std::string &text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t next = text.find(' ', at);
        words.push_back(text.substr(at, next - at));
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return words;
}

void warn(FILE *stream, const std::string &folder, const std::string &warning) {
    say(stream, "Tramelino: aviso: " + (folder.empty() ? "" : "na pasta " + folder + ": ") + warning + ".\n");
}

bool put_result(FILE *stream, const std::string &text) { return write_output(stream, text); }

int result_lost(FILE *err, const std::string &what) {
    const int error = errno;
    say(err, "Tramelino: erro ao escrever na saida padrao: " + file_error_text(error) + ".\n" + what);
    return kExitFileError;
}

void CaptureLines::progress(const CaptureStatus &status) {
    if (!progress_line_) return;
    std::string line = "Recebidos: " + std::to_string(status.text_bytes) + " bytes em " +
                       minutes_and_seconds(status.elapsed);
    if (const auto &remaining = status.remaining) {
        const auto &digits = status.progress_digits;
        line += " - " + std::string(digits.begin(), digits.end()) + "%";
        // A long job tells the whole job's time left instead: both would
        // not fit on one line of the terminal.
        if (!job_note_) line += " - tempo restante estimado " + minutes_and_seconds(*remaining);
    }
    if (!status.acknowledged && !status.received_any) line += " - o ECF nao confirmou o comando";
    if (job_note_) line += job_note_(status);
    draw(line);
}

void CaptureLines::waiting_for_earlier(const EarlierReadingStatus &status) {
    if (!told_of_earlier_) {
        end_progress_line();
        say(err_, "Tramelino: o ECF ainda envia uma leitura anterior; o comando sera enviado quando ela "
                  "terminar.\n");
        told_of_earlier_ = true;
    }
    if (progress_line_) {
        // Within 80 columns: the last byte's age, and what is left of
        // the silence counted from it.
        draw("Leitura anterior: " + std::to_string(status.bytes) + " bytes em " +
             minutes_and_seconds(status.waited) + ", ultimo ha " + minutes_and_seconds(status.silent_for) +
             ", espera mais " + minutes_and_seconds(std::chrono::ceil<std::chrono::seconds>(status.time_left)));
    }
}

void CaptureLines::earlier_wait_waived(const EarlierReadingStatus &) {
    end_progress_line();
    say(err_, "Tramelino: --sem-espera: o ECF ainda enviaria uma leitura anterior; o comando e enviado sem "
              "esperar por ela.\n");
}

void CaptureLines::completed(const CaptureStatus &status, const CaptureResult &) {
    progress(status);
    end_progress_line();
}

void CaptureLines::interrupted(const CaptureStatus &status, const CaptureResult &result) {
    end_progress_line();
    // A part from another printer: the job says which, and where its text went.
    if (result.end == CaptureEnd::other_printer) return;
    std::string text;
    if (result.end == CaptureEnd::stopped) {
        text = "Tramelino: leitura cancelada pelo sinal " + std::to_string(stop_signal()) + ".";
    } else if (result.end == CaptureEnd::cancelled) {
        text = "Tramelino: leitura cancelada.";
    } else if (result.end == CaptureEnd::line_down) {
        text = "Tramelino: leitura interrompida: a conexao com o ECF caiu" + where_words(" em ") +
               " (cabo ou adaptador desconectado?).\n" + next_step_text(QVCOM_ERRO_LINHA_CAIU);
    } else if (result.end == CaptureEnd::refused) {
        text = "Tramelino: o ECF recusou o comando (respondeu NAK as tres tentativas); nada foi lido.";
    } else {
        text = "Tramelino: leitura interrompida: o ECF nao enviou nada em " +
               std::to_string(whole_seconds(silence_waited(status))) + " segundos" + where_words(" em ") + ".";
        if (!result.acknowledged) {
            text += '\n';
            text += unacknowledged_notice(result.send_reason);
        }
        // Nothing at all came: the wrong port or speed, a cable, a printer off.
        if (result.text_bytes == 0 && !status.received_any) text += "\n" + next_step_text(QVCOM_ERRO_SEM_RESPOSTA);
    }
    if (result.end == CaptureEnd::refused) {
        // Nothing of a reading was ever coming: no file to speak of.
    } else if (!result.file_written.empty()) {
        text += "\nO texto recebido (" + std::to_string(result.text_bytes) + " bytes) foi gravado no arquivo " +
                folder_ + result.file_written + ".";
    } else if (result.text_bytes == 0) {
        text += "\n" + nothing_received(result.partial_file, folder_);
    } else {
        text += "\nErro ao gravar o arquivo " + folder_ + result.partial_file + ": " + file_error_text(result.file_error) + ".";
    }
    if (result.reading_file_kept) text += "\nO arquivo " + folder_ + result.reading_file + " nao foi alterado.";
    say(err_, text + "\n");
}

void CaptureLines::file_failure(const CaptureStatus &, const CaptureResult &result) {
    end_progress_line();
    if (!result.sent) {
        say(err_, "Tramelino: erro ao criar o arquivo " + folder_ + result.reading_file + ": " +
                      file_error_text(result.file_error) + ".\nO comando nao foi enviado ao ECF.\n");
    } else {
        say(err_, "Tramelino: erro ao gravar o arquivo " + folder_ + result.reading_file + ": " +
                      file_error_text(result.file_error) + ".\nA leitura foi interrompida e o arquivo " +
                      folder_ + result.reading_file + " nao foi alterado.\n");
    }
}

void CaptureLines::not_sent(const CaptureStatus &, const CaptureResult &result) {
    end_progress_line();
    if (result.end == CaptureEnd::link_unavailable) {
        std::string text = "Tramelino: a conexao com o ECF nao pode ser aberta" + where_words(" em ", result) +
                           ": " + reason_text(result.send_reason, result.send_detail) + ".";
        const std::string next = next_step_text(result.send_reason);
        say(err_, text + "\nO comando nao foi enviado ao ECF." + (next.empty() ? "" : "\n" + next) + "\n");
    } else if (result.end == CaptureEnd::gave_up_waiting) {
        say(err_, "Tramelino: o ECF ainda enviava uma leitura anterior; o comando nao foi enviado.\n");
    } else {
        say(err_, "Tramelino: interrompido antes do envio; o comando nao foi enviado.\n");
    }
}

// `before` and the port and speed, when known; the device of a link that
// could not open is the one its reason names.
std::string CaptureLines::where_words(const std::string &before, const CaptureResult &result) const {
    if (!where_) return "";
    const std::string where = where_(result.send_detail.dispositivo);
    return where.empty() ? "" : before + where;
}

// Carriage return, the line, and spaces over what the previous one left:
// redrawn in place on any terminal, without escape sequences.
void CaptureLines::draw(std::string line) {
    // A line wider than the terminal wraps, and the carriage return
    // would then redraw only its last row: cut to the width.
    winsize size{};
    const int fd = fileno(err_);
    const std::size_t columns = fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : 80;
    if (line.size() > columns - 1) line.resize(columns - 1);
    const std::size_t width = line.size();
    if (line.size() < drawn_width_) line.append(drawn_width_ - line.size(), ' ');
    drawn_width_ = width;
    // A redraw: a terminal that takes no output never holds the capture.
    write_output(err_, "\r" + line, OutputMode::redraw);
}

void CaptureLines::end_progress_line() {
    if (drawn_width_ > 0) say(err_, "\n");
    drawn_width_ = 0;
}

int exit_status(const CaptureResult &result) {
    switch (result.end) {
    case CaptureEnd::completed: return kExitCompleted;
    case CaptureEnd::file_error: return kExitFileError;
    case CaptureEnd::cancelled:
    case CaptureEnd::other_printer: return kExitNotCompleted;
    case CaptureEnd::stopped:
    case CaptureEnd::stopped_before_send: return stop_signal() > 0 ? 128 + stop_signal() : kExitNotCompleted;
    case CaptureEnd::link_unavailable: return kExitNoLink;
    case CaptureEnd::gave_up_waiting: return stop_signal() > 0 ? 128 + stop_signal() : kExitNotCompleted;
    case CaptureEnd::silence:
    case CaptureEnd::line_down:
    case CaptureEnd::refused: break;
    }
    return kExitNotCompleted;
}

JobPrinter printer_on(const PrinterLine &line) {
    JobPrinter here;
    here.device = line.calls().device ? line.calls().device() : std::string();
    if (const std::optional<PortIdentity> identity = here.device.empty() ? std::nullopt : port_identity(here.device)) {
        here.port = identity->key();
        here.device = identity->canonical;
    }
    return here;
}

namespace {

// The port and speed for the capture's messages: the device a failed
// opening names, else the open link's.
std::function<std::string(const std::string &)> run_place(const PortChoice &choice, PrinterLine &line) {
    return [choice, &line](const std::string &named) {
        std::string device = named;
        if (device.empty() && line.is_open() && line.calls().device) device = line.calls().device();
        return port_and_speed(choice, device);
    };
}

// A script has no screen to linger on: the result goes out as soon as the
// reading is on disk.
CaptureLimits without_linger(const CaptureLimits &limits) {
    CaptureLimits job_limits = limits;
    job_limits.before_report = std::chrono::milliseconds(0);
    return job_limits;
}

bool is_terminal(FILE *stream) {
    const int err_fd = fileno(stream);
    return err_fd >= 0 && isatty(err_fd);
}

}  // namespace

JobLine::JobLine(const Job &job, const JobStreams &streams, const CaptureLimits &limits, const JobContext &context)
    // The capture opens the link itself, as a menu reading does after a
    // failed start: a link that cannot open is one of its ends
    // (link_unavailable, exit status 3), with its line in the log.
    : line(context.line ? *context.line : own.emplace(library_link(job.choice), without_linger(limits))),
      lines(streams.err, is_terminal(streams.err), run_place(job.choice, line)) {
    if (job.no_wait) line.waive_next_earlier_wait(EarlierWaitEnd::option);
    lines.set_folder(context.folder);
}

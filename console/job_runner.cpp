#include "job_runner.h"

#include <unistd.h>

#include "command_line.h"
#include "console_io.h"
#include "messages.h"
#include "printer_line.h"
#include "prompts.h"
#include "qvcom.h"

namespace {

using Clock = std::chrono::steady_clock;

void say(FILE *stream, const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string minutes_seconds(Clock::duration duration) {
    const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
    return text;
}

int whole_seconds(Clock::duration duration) {
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(duration).count());
}

// The command line's face of the capture: nobody types at it (a signal is
// the way to stop it), and it speaks in lines on standard error.
class CaptureLines final : public CaptureView {
public:
    CaptureLines(FILE *err, bool progress_line) : err_(err), progress_line_(progress_line) {}

    void progress(const CaptureStatus &status) override {
        if (!progress_line_) return;
        std::string line = "Recebidos: " + std::to_string(status.text_bytes) + " bytes em " +
                           minutes_seconds(status.elapsed);
        const auto &digits = status.progress_digits;
        if (status.progress_mode && std::string(digits.begin(), digits.end()) != "000") {
            line += " - " + std::string(digits.begin(), digits.end()) + "% concluido";
        }
        if (!status.acknowledged && !status.received_any) line += " - o ECF nao confirmou o comando";
        // Carriage return and spaces over what the previous line left: the
        // line is redrawn in place on any terminal, without escape sequences.
        const std::size_t width = line.size();
        if (line.size() < drawn_width_) line.append(drawn_width_ - line.size(), ' ');
        drawn_width_ = width;
        say(err_, "\r" + line);
    }

    void completed(const CaptureStatus &status, const CaptureResult &) override {
        progress(status);
        end_progress_line();
    }

    void interrupted(const CaptureStatus &status, const CaptureResult &result) override {
        end_progress_line();
        std::string text;
        if (result.end == CaptureEnd::cancelled) {
            const int signal_number = stop_signal();
            text = signal_number > 0 ? "Tramelino: leitura cancelada pelo sinal " + std::to_string(signal_number) + "."
                                     : "Tramelino: leitura cancelada.";
        } else if (result.end == CaptureEnd::line_down) {
            text = "Tramelino: leitura interrompida: a conexao com o ECF caiu (cabo ou adaptador desconectado?).";
        } else {
            text = "Tramelino: leitura interrompida: o ECF nao enviou nada em " +
                   std::to_string(whole_seconds(status.silence_limit)) + " segundos.";
            if (!result.acknowledged) text += "\n" + unacknowledged_text(result.send_reason);
        }
        if (!result.file_written.empty()) {
            text += "\nO texto recebido (" + std::to_string(result.text_bytes) + " bytes) foi gravado no arquivo " +
                    result.file_written + ".";
        } else if (result.file_error != 0) {
            text += "\nErro ao gravar o arquivo " + result.partial_file + ": " + file_error_text(result.file_error) + ".";
        } else {
            text += "\nNenhum texto da leitura foi recebido.";
        }
        text += "\nO arquivo " + result.reading_file + " nao foi alterado.\n";
        say(err_, text);
    }

    void file_failure(const CaptureStatus &, const CaptureResult &result) override {
        end_progress_line();
        if (!result.sent) {
            say(err_, "Tramelino: erro ao criar o arquivo " + result.reading_file + ": " +
                          file_error_text(result.file_error) + ".\nO comando nao foi enviado ao ECF.\n");
        } else {
            say(err_, "Tramelino: erro ao gravar o arquivo " + result.reading_file + ": " +
                          file_error_text(result.file_error) + ".\nA leitura foi interrompida e o arquivo " +
                          result.reading_file + " nao foi alterado.\n");
        }
    }

    void not_sent(const CaptureStatus &, const CaptureResult &result) override {
        end_progress_line();
        if (result.end == CaptureEnd::link_unavailable) {
            say(err_, "Tramelino: a conexao com o ECF nao pode ser aberta: " + reason_text(result.send_reason) +
                          ".\nO comando nao foi enviado ao ECF.\n");
        } else {
            say(err_, "Tramelino: o ECF ainda enviava uma leitura anterior; o comando nao foi enviado.\n");
        }
    }

    void waiting_for_earlier(const EarlierReadingStatus &status) override {
        if (!progress_line_) return;
        std::string line = "O ECF ainda envia uma leitura anterior: " + std::to_string(status.bytes) + " bytes em " +
                           minutes_seconds(status.waited);
        const std::size_t width = line.size();
        if (line.size() < drawn_width_) line.append(drawn_width_ - line.size(), ' ');
        drawn_width_ = width;
        say(err_, "\r" + line);
    }

private:
    static std::string unacknowledged_text(int send_reason) {
        if (send_reason == QVCOM_ERRO_SEM_LINK) return "O comando nao foi enviado: " + reason_text(send_reason) + ".";
        return "O ECF nao confirmou o comando: " + reason_text(send_reason) + ".";
    }

    void end_progress_line() {
        if (drawn_width_ > 0) say(err_, "\n");
        drawn_width_ = 0;
    }

    FILE *err_;
    const bool progress_line_;
    std::size_t drawn_width_ = 0;
};

int exit_status(const CaptureResult &result) {
    switch (result.end) {
    case CaptureEnd::completed: return kExitCompleted;
    case CaptureEnd::file_error: return kExitFileError;
    case CaptureEnd::cancelled: return stop_signal() > 0 ? 128 + stop_signal() : kExitNotCompleted;
    case CaptureEnd::link_unavailable: return kExitNoLink;
    case CaptureEnd::gave_up_waiting: return stop_signal() > 0 ? 128 + stop_signal() : kExitNotCompleted;
    case CaptureEnd::silence:
    case CaptureEnd::line_down: break;
    }
    return kExitNotCompleted;
}

int run_reading(const Job &job, const JobStreams &streams, const CaptureLimits &limits) {
    // A script has no screen to linger on: the result goes out as soon as
    // the reading is on disk.
    CaptureLimits job_limits = limits;
    job_limits.before_report = std::chrono::milliseconds(0);
    PrinterLine line(library_link(), job_limits);
    if (!line.reopen()) {
        say(streams.err,
            "Tramelino: falha na criacao da instancia: " + reason_text(line.failure_reason()) + ".\n");
        return stop_signal() > 0 ? 128 + stop_signal() : kExitNoLink;
    }
    const int err_fd = fileno(streams.err);
    CaptureLines lines(streams.err, err_fd >= 0 && isatty(err_fd));
    const CaptureResult result = perform_capture(lines, line, job.entry, job.command);
    line.close();
    for (const std::string &warning : result.audit_warnings) say(streams.err, "Tramelino: aviso: " + warning + ".\n");
    if (result.end == CaptureEnd::completed) {
        say(streams.out, result.reading_file + " " + std::to_string(result.text_bytes) + "\n");
    }
    return exit_status(result);
}

}  // namespace

int run_job(const std::vector<std::string> &arguments, const JobStreams &streams, const CaptureLimits &limits) {
    const Job job = parse_command_line(arguments, QV_Getdataatual);
    switch (job.kind) {
    case Job::Kind::help: say(streams.out, help_text()); return kExitCompleted;
    case Job::Kind::version: say(streams.out, version_text()); return kExitCompleted;
    case Job::Kind::usage_error:
        say(streams.err, "Tramelino: " + job.error + "\n\n" + usage_text() +
                             "Use \"Tramelino --help\" para ver todas as opcoes.\n");
        return kExitUsage;
    case Job::Kind::reading: return run_reading(job, streams, limits);
    case Job::Kind::menu: break;
    }
    return kExitUsage;
}

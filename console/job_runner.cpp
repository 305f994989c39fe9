/*
 * Runs one command-line job and turns its outcome into an exit status. run_job parses the
 * arguments and either prints help, the version or a usage error, starts detection, or hands a
 * reading to run_reading. run_reading builds a PrinterLine from the given limits, drives
 * perform_capture through a CaptureLines view that reports on standard error, closes the line,
 * prints the audit warnings and, on success, writes the reading's file name and byte count to
 * standard output. CaptureLines remembers how wide its last progress line was, so later output
 * either overwrites that line in place or starts below it.
 */
#include "job_runner.h"

#include <unistd.h>

#include "command_line.h"
#include "console_io.h"
#include "detection.h"
#include "messages.h"
#include "printer_line.h"
#include "prompts.h"
#include "qvcom.h"

namespace {

using Clock = std::chrono::steady_clock;

// Flushed at once so a message or a redrawn progress line appears even when the stream is
// buffered.
void say(FILE *stream, const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Rounds up, so 1.2 seconds reads as 2 and a short remainder is never shown as 0.
int whole_seconds(Clock::duration duration) {
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(duration).count());
}

// The command line's face of the capture: nobody types at it (a signal is
// the way to stop it), and it speaks in lines on standard error: on a
// terminal one progress line redrawn in place, otherwise only what ended it.
class CaptureLines final : public CaptureView {
public:
    CaptureLines(FILE *err, bool progress_line) : err_(err), progress_line_(progress_line) {}

    // Silent unless a progress line was asked for; the percentage and time left are added only
    // when estimated_remaining yields a value.
    void progress(const CaptureStatus &status) override {
        if (!progress_line_) return;
        std::string line = "Recebidos: " + std::to_string(status.text_bytes) + " bytes em " +
                           minutes_and_seconds(status.elapsed);
        if (const auto remaining = estimated_remaining(status)) {
            const auto &digits = status.progress_digits;
            line += " - " + std::string(digits.begin(), digits.end()) + "% - tempo restante estimado " +
                    minutes_and_seconds(*remaining);
        }
        // Shown only while the printer has neither acknowledged nor sent anything.
        if (!status.acknowledged && !status.received_any) line += " - o ECF nao confirmou o comando";
        draw(line);
    }

    void waiting_for_earlier(const EarlierReadingStatus &status) override {
        // The notice is written once per capture; it first ends any progress line so that it
        // starts on a line of its own.
        if (!told_of_earlier_) {
            end_progress_line();
            say(err_, "Tramelino: o ECF ainda envia uma leitura anterior; o comando sera enviado quando ela "
                      "terminar.\n");
            told_of_earlier_ = true;
        }
        if (progress_line_) {
            draw("Leitura anterior: " + std::to_string(status.bytes) + " bytes em " +
                 minutes_and_seconds(status.waited));
        }
    }

    // Draws the final counts before closing the line, so the last state stays on screen.
    void completed(const CaptureStatus &status, const CaptureResult &) override {
        progress(status);
        end_progress_line();
    }

    void interrupted(const CaptureStatus &status, const CaptureResult &result) override {
        end_progress_line();
        std::string text;
        // A cancel names the signal when stop_signal reports one; any end other than cancel and
        // line_down is reported as silence.
        if (result.end == CaptureEnd::cancelled) {
            const int signal_number = stop_signal();
            text = signal_number > 0 ? "Tramelino: leitura cancelada pelo sinal " + std::to_string(signal_number) + "."
                                     : "Tramelino: leitura cancelada.";
        } else if (result.end == CaptureEnd::line_down) {
            text = "Tramelino: leitura interrompida: a conexao com o ECF caiu (cabo ou adaptador desconectado?).";
        } else {
            text = "Tramelino: leitura interrompida: o ECF nao enviou nada em " +
                   std::to_string(whole_seconds(status.silence_limit)) + " segundos.";
            // Explains the missing acknowledgement only in the silence case, where it is the
            // likely cause.
            if (!result.acknowledged) text += "\n" + unacknowledged_notice(result.send_reason);
        }
        // Three outcomes for the partial text: it was written to a file, nothing arrived so the
        // file was left alone, or writing it failed.
        if (!result.file_written.empty()) {
            text += "\nO texto recebido (" + std::to_string(result.text_bytes) + " bytes) foi gravado no arquivo " +
                    result.file_written + ".";
        } else if (result.text_bytes == 0) {
            text += "\nNenhum texto da leitura foi recebido: o arquivo " + result.partial_file + " nao foi alterado.";
        } else {
            text += "\nErro ao gravar o arquivo " + result.partial_file + ": " + file_error_text(result.file_error) + ".";
        }
        text += "\nO arquivo " + result.reading_file + " nao foi alterado.\n";
        say(err_, text);
    }

    void file_failure(const CaptureStatus &, const CaptureResult &result) override {
        end_progress_line();
        // sent tells whether the file failed before the command left, in which case the printer
        // was never asked.
        if (!result.sent) {
            say(err_, "Tramelino: erro ao criar o arquivo " + result.reading_file + ": " +
                          file_error_text(result.file_error) + ".\nO comando nao foi enviado ao ECF.\n");
        } else {
            say(err_, "Tramelino: erro ao gravar o arquivo " + result.reading_file + ": " +
                          file_error_text(result.file_error) + ".\nA leitura foi interrompida e o arquivo " +
                          result.reading_file + " nao foi alterado.\n");
        }
    }

    // Only link_unavailable has a reason to show; any other end here means the wait for an earlier
    // reading was given up.
    void not_sent(const CaptureStatus &, const CaptureResult &result) override {
        end_progress_line();
        if (result.end == CaptureEnd::link_unavailable) {
            say(err_, fit_lines("Tramelino: a conexao com o ECF nao pode ser aberta: " +
                                    reason_text(result.send_reason, result.send_detail) + ".",
                                0, "  ") +
                          "\nO comando nao foi enviado ao ECF.\n");
        } else {
            say(err_, "Tramelino: o ECF ainda enviava uma leitura anterior; o comando nao foi enviado.\n");
        }
    }

private:
    // Carriage return, the line, and spaces over what the previous one left:
    // redrawn in place on any terminal, without escape sequences.
    void draw(std::string line) {
        // The unpadded width is what the next draw must cover. For example, after a 40-character
        // line a 35-character one gets 5 spaces, and 35 is remembered.
        const std::size_t width = line.size();
        if (line.size() < drawn_width_) line.append(drawn_width_ - line.size(), ' ');
        drawn_width_ = width;
        say(err_, "\r" + line);
    }

    // Emits a newline only if a progress line is on screen, so a message never lands on the end of
    // it; resetting to 0 makes a second call harmless.
    void end_progress_line() {
        if (drawn_width_ > 0) say(err_, "\n");
        drawn_width_ = 0;
    }

    FILE *err_;
    // True only when standard error is a terminal; otherwise nothing is redrawn and only the
    // closing messages appear.
    const bool progress_line_;
    // Width of the last line drawn; 0 means no progress line is open.
    std::size_t drawn_width_ = 0;
    // Keeps the earlier-reading notice to one per capture.
    bool told_of_earlier_ = false;
};

int exit_status(const CaptureResult &result) {
    switch (result.end) {
    case CaptureEnd::completed: return kExitCompleted;
    case CaptureEnd::file_error: return kExitFileError;
    // As a shell reports a program ended by a signal: SIGINT (2) gives 130. Without a known
    // signal, the plain not-completed status is used.
    case CaptureEnd::cancelled: return stop_signal() > 0 ? 128 + stop_signal() : kExitNotCompleted;
    case CaptureEnd::link_unavailable: return kExitNoLink;
    case CaptureEnd::gave_up_waiting: return stop_signal() > 0 ? 128 + stop_signal() : kExitNotCompleted;
    // Silence and a dropped line fall through to the not-completed status below.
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
    // The capture opens the link itself, as a menu reading does after a
    // failed start: a link that cannot open is one of its ends
    // (link_unavailable, exit status 3), with its line in the log.
    PrinterLine line(library_link(job.choice), job_limits);
    // fileno can return -1 for a stream without a descriptor; that case counts as no terminal.
    const int err_fd = fileno(streams.err);
    CaptureLines lines(streams.err, err_fd >= 0 && isatty(err_fd));
    const CaptureResult result = perform_capture(lines, line, job.entry, job.command);
    // Closed before any result is printed, so nothing is written to standard output while the port
    // is still held.
    line.close();
    for (const std::string &warning : result.audit_warnings) say(streams.err, "Tramelino: aviso: " + warning + ".\n");
    // Standard output carries only a completed reading's name and size, so a script can parse it;
    // every other outcome goes to standard error and the exit status.
    if (result.end == CaptureEnd::completed) {
        say(streams.out, result.reading_file + " " + std::to_string(result.text_bytes) + "\n");
    }
    return exit_status(result);
}

}  // namespace

int run_job(const std::vector<std::string> &arguments, const JobStreams &streams, const CaptureLimits &limits) {
    // The current-date call is passed in, so date-based defaults in the parse are taken from it.
    const Job job = parse_command_line(arguments, QV_Getdataatual);
    switch (job.kind) {
    case Job::Kind::help: say(streams.out, help_text()); return kExitCompleted;
    case Job::Kind::version: say(streams.out, version_text()); return kExitCompleted;
    case Job::Kind::usage_error:
        say(streams.err, "Tramelino: " + job.error + "\n\n" + usage_text() +
                             "Use \"Tramelino --help\" para ver todas as opcoes.\n");
        return kExitUsage;
    case Job::Kind::reading: return run_reading(job, streams, limits);
    case Job::Kind::detect: {
        // The detection result goes to standard output and its progress to standard error, which
        // matches the reading's split.
        Console result{stdin, streams.out};
        Console progress{stdin, streams.err};
        const int err_fd = fileno(streams.err);
        return run_detect_command(result, progress, err_fd >= 0 && isatty(err_fd), job.choice);
    }
    // A menu job is not run from the command line and falls through to the usage status.
    case Job::Kind::menu: break;
    }
    return kExitUsage;
}

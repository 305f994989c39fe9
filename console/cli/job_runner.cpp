#include "cli/job_runner.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>

#include "cli/archive_job.h"
#include "core/audit.h"
#include "cli/command_line.h"
#include "core/output.h"
#include "core/waits.h"
#include "cli/detect_job.h"
#include "core/messages.h"
#include "ostrine.h"
#include "core/parts_folder.h"
#include "port_identity.h"
#include "posix_io.h"
#include "core/printer_line.h"
#include "core/calendar_date.h"
#include "qvcom.h"
#include "core/reading_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// Messages, on standard error: one line each, dated in a log (see
// write_messages). A closed standard error loses them and nothing else.
// Never held for good by a stalled terminal: a stop drops the rest.
bool say(FILE *stream, const std::string &text) { return write_messages(stream, text); }

// The result, on standard output. False when it could not be written whole
// (a full disk, a closed pipe): a result lost, and the status says so.
bool put_result(FILE *stream, const std::string &text) { return write_output(stream, text); }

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
std::string nothing_received(const std::string &partial_file) {
    if (file_is_there(partial_file))
        return "Nenhum texto da leitura foi recebido: o arquivo " + partial_file + " nao foi alterado.";
    return "Nenhum texto da leitura foi recebido.";
}

// What a lost result means: the reading itself is safe on disk.
int result_lost(FILE *err, const std::string &what) {
    const int error = errno;
    say(err, "Tramelino: erro ao escrever na saida padrao: " + file_error_text(error) + ".\n" + what);
    return kExitFileError;
}

// The command line's face of the capture: nobody types at it (a signal is
// the way to stop it), and it speaks in lines on standard error: on a
// terminal one progress line redrawn in place, otherwise only what ended it.
class CaptureLines final : public CaptureView {
public:
    // `where` names the port and speed of the run (port_and_speed).
    CaptureLines(FILE *err, bool progress_line, std::function<std::string(const std::string &)> where = {})
        : err_(err), progress_line_(progress_line), where_(std::move(where)) {}

    void progress(const CaptureStatus &status) override {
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

    void waiting_for_earlier(const EarlierReadingStatus &status) override {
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

    void earlier_wait_waived(const EarlierReadingStatus &) override {
        end_progress_line();
        say(err_, "Tramelino: --sem-espera: o ECF ainda enviaria uma leitura anterior; o comando e enviado sem "
                  "esperar por ela.\n");
    }

    void completed(const CaptureStatus &status, const CaptureResult &) override {
        progress(status);
        end_progress_line();
    }

    void interrupted(const CaptureStatus &status, const CaptureResult &result) override {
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
                    result.file_written + ".";
        } else if (result.text_bytes == 0) {
            text += "\n" + nothing_received(result.partial_file);
        } else {
            text += "\nErro ao gravar o arquivo " + result.partial_file + ": " + file_error_text(result.file_error) + ".";
        }
        if (result.reading_file_kept) text += "\nO arquivo " + result.reading_file + " nao foi alterado.";
        say(err_, text + "\n");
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

    // A long job's words after each progress line (its time left).
    void set_job_note(std::function<std::string(const CaptureStatus &)> note) { job_note_ = std::move(note); }
    bool progress_line() const { return progress_line_; }
    void say_line(const std::string &text) {
        end_progress_line();
        say(err_, text);
    }

private:
    // `before` and the port and speed, when known; the device of a link that
    // could not open is the one its reason names.
    std::string where_words(const std::string &before, const CaptureResult &result = {}) const {
        if (!where_) return "";
        const std::string where = where_(result.send_detail.dispositivo);
        return where.empty() ? "" : before + where;
    }

    // Carriage return, the line, and spaces over what the previous one left:
    // redrawn in place on any terminal, without escape sequences.
    void draw(std::string line) {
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

    void end_progress_line() {
        if (drawn_width_ > 0) say(err_, "\n");
        drawn_width_ = 0;
    }

    FILE *err_;
    const bool progress_line_;
    std::function<std::string(const std::string &device)> where_;
    std::size_t drawn_width_ = 0;
    bool told_of_earlier_ = false;
    std::function<std::string(const CaptureStatus &)> job_note_;
};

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

// The port and speed for the capture's messages: the device a failed
// opening names, else the open link's.
std::function<std::string(const std::string &)> run_place(const PortChoice &choice, PrinterLine &line) {
    return [choice, &line](const std::string &named) {
        std::string device = named;
        if (device.empty() && line.is_open() && line.calls().device) device = line.calls().device();
        return port_and_speed(choice, device);
    };
}

JobPrinter printer_on(const PrinterLine &line);

// A whole reading's text, before it is committed: "" when it comes from
// `bound` (what it tells of its printer then learned), otherwise the name
// that keeps it aside as evidence.
std::string set_aside_other_printer(const PrinterLine &line, int text, JobPrinter &bound, JobPrinter &sender,
                                    const CaptureTarget &target) {
    sender = printer_on(line);
    sender.serial = printer_serial(text);
    if (!same_printer(bound, sender)) {
        const std::string &file = target.reading_file;
        const std::size_t dot = file.rfind('.');
        return file.substr(0, dot) + "_outro-ECF" + (sender.serial.empty() ? "" : "-" + sender.serial) +
               file.substr(dot);
    }
    bound = learned(bound, sender);
    return "";
}

int run_reading(const Job &job, const JobStreams &streams, const CaptureLimits &limits, JobContext &context) {
    // A script has no screen to linger on: the result goes out as soon as
    // the reading is on disk.
    CaptureLimits job_limits = limits;
    job_limits.before_report = std::chrono::milliseconds(0);
    // The capture opens the link itself, as a menu reading does after a
    // failed start: a link that cannot open is one of its ends
    // (link_unavailable, exit status 3), with its line in the log.
    std::optional<PrinterLine> own;
    PrinterLine &line = context.line ? *context.line : own.emplace(library_link(job.choice), job_limits);
    if (job.no_wait) line.waive_next_earlier_wait(EarlierWaitEnd::option);
    const int err_fd = fileno(streams.err);
    CaptureLines lines(streams.err, err_fd >= 0 && isatty(err_fd), run_place(job.choice, line));
    if (context.note) lines.set_job_note(context.note);
    CaptureTarget target = entry_target(job.entry);
    JobPrinter sender;
    if (context.printer) target.set_aside = [&](int text) { return set_aside_other_printer(line, text, *context.printer, sender, target); };
    const CaptureResult result = perform_capture(lines, line, job.entry, job.command, target);
    // A larger job's line stays open for its next step.
    if (!context.line || result.end != CaptureEnd::completed) line.close_leaving_note();
    for (const std::string &warning : result.audit_warnings) say(streams.err, "Tramelino: aviso: " + warning + ".\n");
    if (result.end == CaptureEnd::other_printer) {
        say(streams.err, "Tramelino: a leitura veio de outro ECF e nao foi gravada em " + result.reading_file +
                             ".\nO trabalho e do " + describe_printer(*context.printer) + "; a leitura veio do " +
                             describe_printer(sender) + ".\n" +
                             (result.file_written.empty() ? "O texto recebido nao pode ser guardado: " +
                                                                file_error_text(result.file_error)
                                                          : "O texto recebido foi guardado em " + result.file_written) +
                             ".\n");
    }
    if (result.end == CaptureEnd::completed && context.reading_committed) {
        context.reading_committed(result.reading_file, result.text_bytes);
        return kExitCompleted;
    }
    if (result.end == CaptureEnd::completed &&
        !put_result(streams.out, result.reading_file + " " + std::to_string(result.text_bytes) + "\n")) {
        return result_lost(streams.err, "A leitura foi concluida e esta completa no arquivo " + result.reading_file +
                                            " (" + std::to_string(result.text_bytes) + " bytes).\n");
    }
    return exit_status(result);
}


// "M:SS", or "H:MM:SS" once it runs to hours.
std::string job_time(Clock::duration duration) {
    const long long seconds = std::max<long long>(0, std::chrono::ceil<std::chrono::seconds>(duration).count());
    if (seconds < 3600) return minutes_and_seconds(duration);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

std::vector<std::string> words_of(const std::string &text) {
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

// The printer on the other end of the open line, as far as its port tells.
JobPrinter printer_on(const PrinterLine &line) {
    JobPrinter here;
    here.device = line.calls().device ? line.calls().device() : std::string();
    if (const std::optional<PortIdentity> identity = here.device.empty() ? std::nullopt : port_identity(here.device)) {
        here.port = identity->key();
        here.device = identity->canonical;
    }
    return here;
}

// A part's command in the log, for the text a killed run left of it: the
// command that run sent.
std::string part_command(const std::string &held, const std::string &part_file) {
    const Job recorded = parse_command_line(words_of(held), QV_Getdataatual);
    if (recorded.parts) {
        for (std::size_t k = 0; k < recorded.parts->count(); ++k)
            if (const Part part = recorded.parts->part(k); part.file_name == part_file) return part.command;
    }
    return held;
}

int folder_in_use(const PartsFolder &folder, const JobStreams &streams) {
    say(streams.err, "Tramelino: a pasta " + folder.path() + "/ esta em uso por outra execucao do Tramelino; "
                     "nada foi enviado ao ECF.\n");
    return kExitNoLink;
}

int folder_failed(const PartsFolder &folder, int error, const JobStreams &streams) {
    say(streams.err, "Tramelino: erro ao preparar a pasta " + folder.path() + "/: " + file_error_text(error) +
                         ".\nNada foi enviado ao ECF.\n");
    return kExitFileError;
}

// --abandonar: the unfinished job's folder goes to historico/ with a note
// of why, as it stands; nothing is sent.
int abandon_job(const Job &job, PartsFolder &folder, bool found, const std::string &typed, const JobStreams &streams) {
    if (!found) {
        say(streams.err, "Tramelino: nenhum trabalho por concluir em " + folder.path() + "/; nada foi alterado.\n");
        return kExitCompleted;
    }
    std::string held;
    int error = 0;
    switch (folder.open(job.parts->arguments(), typed, held, error, part_command)) {
    case PartsFolder::Opened::other_job:
        say(streams.err, "Tramelino: a pasta " + folder.path() + "/ guarda outro trabalho: \"" + held +
                             "\".\nPara abandona-lo: \"Tramelino " + held + " --abandonar\". Nada foi alterado.\n");
        return kExitUsage;
    case PartsFolder::Opened::failed: return folder_failed(folder, error, streams);
    case PartsFolder::Opened::created:
    case PartsFolder::Opened::resumed: break;
    }
    const std::size_t committed = read_sums(folder.file(kPartsSums)).size();
    const std::time_t now = std::time(nullptr);
    std::optional<std::string> moved;
    if ((error = folder.note_abandoned(now, held)) == 0) moved = folder.move_to_history(now, error);
    if (!moved) {
        say(streams.err, "Tramelino: erro ao mover a pasta " + folder.path() + "/ para " + kHistoryDirectory + "/: " +
                             file_error_text(error) + ".\nO trabalho nao foi abandonado.\n");
        return kExitFileError;
    }
    say(streams.err, "Tramelino: trabalho abandonado: \"" + held + "\" (" + std::to_string(committed) +
                         (committed == 1 ? " parte gravada" : " partes gravadas") + "); a pasta foi movida para " +
                         *moved + "/. Nada foi enviado ao ECF.\n");
    return kExitCompleted;
}

// A long reading in parts: each part an ordinary capture into the job's
// folder, checked to come from the job's printer, committed and listed;
// once all are in, the reading file is their concatenation, with the
// whole trail, and the folder goes to historico/. The same command after
// any stop carries on from the first part missing. The folder is this
// run's alone (a lock) from the moment it is found to the end, and it is
// made only once the port is open and the first part is about to go out.
int run_parts(const Job &job, const std::vector<std::string> &arguments, const JobStreams &streams,
              const CaptureLimits &limits, JobContext &context) {
    const std::string reading = reading_file_name(job.entry);
    PartsFolder folder(parts_folder_name(reading));
    std::string typed;
    for (const std::string &argument : arguments)
        if (argument != "--abandonar") typed += (typed.empty() ? "" : " ") + argument;
    int error = 0;
    const PartsFolder::Held existing = folder.hold(false, error);
    if (existing == PartsFolder::Held::in_use) return folder_in_use(folder, streams);
    if (existing == PartsFolder::Held::failed) return folder_failed(folder, error, streams);
    if (job.abandon) return abandon_job(job, folder, existing == PartsFolder::Held::held, typed, streams);

    // The plan the folder holds: a final date "0" stays the day it was.
    std::optional<PartsPlan> plan = job.parts;
    std::string held = plan->arguments();
    // Opens the held folder's job; an exit status when it is not this one.
    auto take_folder = [&](bool made_here) -> std::optional<int> {
        switch (folder.open(job.parts->arguments(), typed, held, error, part_command)) {
        case PartsFolder::Opened::other_job:
            if (made_here) return folder_in_use(folder, streams);
            say(streams.err, "Tramelino: a pasta " + folder.path() + "/ guarda outro trabalho, ainda nao concluido: \"" +
                                 held + "\".\nConclua-o com \"Tramelino " + held + "\" ou abandone-o com \"Tramelino " +
                                 held + " --abandonar\". Nada foi enviado ao ECF.\n");
            return kExitUsage;
        case PartsFolder::Opened::failed: return folder_failed(folder, error, streams);
        case PartsFolder::Opened::resumed:
            // Another run made it meanwhile, and may have planned it otherwise.
            if (made_here) return folder_in_use(folder, streams);
            break;
        case PartsFolder::Opened::created: break;
        }
        if (held != plan->arguments()) {
            Job recorded = parse_command_line(words_of(held), QV_Getdataatual);
            if (!recorded.parts || recorded.entry != job.entry) {
                say(streams.err, "Tramelino: o arquivo " + folder.file(kPartsJob) +
                                     " nao descreve um trabalho valido: \"" + held + "\".\nNada foi enviado ao ECF.\n");
                return kExitUsage;
            }
            plan = recorded.parts;
        }
        return std::nullopt;
    };
    bool have_folder = existing == PartsFolder::Held::held;
    if (have_folder) {
        if (const std::optional<int> status = take_folder(false)) return *status;
    }
    const std::size_t count = plan->count();
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t k = 0; k < count; ++k) names.push_back(plan->part(k).file_name);

    PartsFolder::Check check;
    if (have_folder) check = folder.check(names, std::time(nullptr));
    for (const std::string &moved : check.moved)
        say(streams.err, "Tramelino: parte que nao confere com " + std::string(kPartsSums) +
                             ", guardada a parte e pedida de novo: " + moved + "\n");
    for (const std::string &taken : check.taken_in)
        say(streams.err, "Tramelino: parte completa sem linha em " + std::string(kPartsSums) + ", incluida: " +
                             taken + "\n");
    for (const std::string &problem : check.problems) say(streams.err, "Tramelino: aviso: " + problem + ".\n");
    if (!check.committed.empty() && check.committed.size() < count) {
        say(streams.err, "Tramelino: retomando " + held + ": " + std::to_string(check.committed.size()) + " de " +
                             std::to_string(count) + " partes ja gravadas.\n");
    }
    // Whose parts the job holds. None yet: the first part accepted says.
    JobPrinter owner;
    if (!check.committed.empty()) {
        owner = folder.printer();
        if (!owner.known()) {
            // A folder of an earlier version records no printer: its first
            // part's own text names it, when it carries a serial; otherwise
            // this run's printer is taken as the job's.
            for (const std::string &name : names) {
                if (!check.committed.count(name)) continue;
                const posix_io::UniqueFd text(::open(folder.file(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
                if (text.valid()) owner.serial = printer_serial(text.get());
                break;
            }
            say(streams.err, "Tramelino: aviso: a pasta " + folder.path() + "/ nao registra o ECF do trabalho; " +
                                 (owner.serial.empty() ? "o ECF desta execucao fica registrado como o do trabalho"
                                                       : "as partes gravadas sao do ECF de numero de fabricacao " +
                                                             owner.serial + ", e so ele continua o trabalho") +
                                 ".\n");
        }
    }
    // A step of a larger job: bound to its printer from the start.
    if (!owner.known() && context.printer) owner = *context.printer;

    CaptureLimits job_limits = limits;
    job_limits.before_report = std::chrono::milliseconds(0);
    std::optional<PrinterLine> own;
    PrinterLine &line = context.line ? *context.line : own.emplace(library_link(job.choice), job_limits);
    if (job.no_wait) line.waive_next_earlier_wait(EarlierWaitEnd::option);
    const int err_fd = fileno(streams.err);
    CaptureLines lines(streams.err, err_fd >= 0 && isatty(err_fd), run_place(job.choice, line));
    // The pace of the parts taken in this run gives the job's time left.
    std::size_t done_here = 0;
    Clock::duration spent_here{};
    std::size_t left_after_current = 0;
    lines.set_job_note([&](const CaptureStatus &status) -> std::string {
        std::optional<Clock::duration> part_total;
        if (status.remaining) part_total = status.elapsed + *status.remaining;
        std::optional<Clock::duration> average;
        if (done_here > 0 && part_total) average = (spent_here + *part_total) / static_cast<long>(done_here + 1);
        else if (done_here > 0) average = spent_here / static_cast<long>(done_here);
        else average = part_total;
        if (!average) return "";
        const Clock::duration current_left = std::max(Clock::duration::zero(), *average - status.elapsed);
        const Clock::duration left =
            (part_total ? *part_total - status.elapsed : current_left) + *average * static_cast<long>(left_after_current);
        return " - trabalho: tempo restante estimado " + job_time(left);
    });
    if (context.note) lines.set_job_note(context.note);
    for (std::size_t k = 0; k < count; ++k) {
        if (check.committed.count(names[k])) continue;
        // A stop between parts sends nothing more.
        if (stop_requested()) {
            line.close_leaving_note();
            const int signal_number = stop_signal();
            say(streams.err, "Tramelino: trabalho interrompido pelo sinal " + std::to_string(signal_number) +
                                 "; o mesmo comando continua de onde parou.\n");
            return signal_number > 0 ? 128 + signal_number : kExitNotCompleted;
        }
        const Part part = plan->part(k);
        const std::string heading = "Parte " + std::to_string(k + 1) + " de " + std::to_string(count) + " (" +
                                    part.range + ")";
        if (lines.progress_line()) lines.say_line(heading + "\n");
        left_after_current = 0;
        for (std::size_t j = k + 1; j < count; ++j) left_after_current += check.committed.count(names[j]) ? 0 : 1;
        const std::string stem = part.file_name.substr(0, part.file_name.size() - 4);
        CaptureTarget target{folder.file(part.file_name), folder.file(stem + "_parcial.txt"), false, {}};
        // The port first, then the folder: a job that cannot reach its
        // printer leaves nothing behind to stand in the next one's way.
        if (!line.usable() && !line.reopen()) {
            CaptureResult failed;
            failed.end = CaptureEnd::link_unavailable;
            failed.command = part.command;
            failed.reading_file = target.reading_file;
            failed.partial_file = target.partial_file;
            failed.send_reason = line.failure_reason();
            failed.send_detail = line.failure_detail();
            lines.not_sent(CaptureStatus{}, failed);
            CaptureAudit audit;
            audit.command = part.command;
            audit.outcome = outcome_word(CaptureEnd::link_unavailable);
            audit.checksum_and_copy = false;
            for (const std::string &warning : record_capture(audit, std::time(nullptr)).warnings)
                say(streams.err, "Tramelino: aviso: " + warning + ".\n");
            return kExitNoLink;
        }
        if (!have_folder) {
            switch (folder.hold(true, error)) {
            case PartsFolder::Held::in_use: line.close_leaving_note(); return folder_in_use(folder, streams);
            case PartsFolder::Held::failed:
            case PartsFolder::Held::absent: line.close_leaving_note(); return folder_failed(folder, error, streams);
            case PartsFolder::Held::held: break;
            }
            if (const std::optional<int> status = take_folder(true)) {
                line.close_leaving_note();
                return *status;
            }
            have_folder = true;
        }
        // Without a serial, the job's printer is its port: another port is
        // another printer, and nothing is asked of it.
        const JobPrinter here = printer_on(line);
        if (owner.serial.empty() && !same_printer(owner, here)) {
            line.close_leaving_note();
            say(streams.err, "Tramelino: o trabalho em " + folder.path() + "/ e do " + describe_printer(owner) +
                                 "; esta execucao usa a porta " + (here.device.empty() ? "?" : here.device) +
                                 ", e sem numero de fabricacao outra porta e outro ECF.\nNada foi enviado ao ECF. "
                                 "Conclua o trabalho no ECF dele, ou abandone-o com \"Tramelino " +
                                 held + " --abandonar\".\n");
            return kExitNotCompleted;
        }
        // Checked before it is committed: a part from another printer is
        // kept aside as evidence, never joins the job.
        JobPrinter sender;
        target.set_aside = [&](int text) -> std::string {
            sender = printer_on(line);
            sender.serial = printer_serial(text);
            if (!same_printer(owner, sender)) {
                return folder.file(stem + "_outro-ECF" + (sender.serial.empty() ? "" : "-" + sender.serial) + ".txt");
            }
            const JobPrinter now = learned(owner, sender);
            if (now != folder.printer() && (error = folder.record_printer(now)) != 0) {
                say(streams.err, "Tramelino: aviso: o ECF do trabalho nao pode ser registrado em " +
                                     folder.file(kPartsJob) + ": " + file_error_text(error) + ".\n");
            }
            owner = now;
            if (context.printer) *context.printer = now;
            return "";
        };
        const CaptureResult result = perform_capture(lines, line, job.entry, part.command, target);
        for (const std::string &warning : result.audit_warnings)
            say(streams.err, "Tramelino: aviso: " + warning + ".\n");
        // Its time counts in the job's, whatever became of it (a text from
        // another printer is no capture of the job's, and leaves the job's
        // files as they were); noted before its checksum line, so a part
        // taken in after a stop has it too.
        if (result.end != CaptureEnd::other_printer && result.duration > Clock::duration::zero()) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(result.duration);
            if ((error = folder.record_time(part.file_name, took, outcome_word(result.end))) != 0)
                say(streams.err, "Tramelino: aviso: o tempo da parte nao pode ser registrado em " +
                                     folder.file(kPartsTimes) + ": " + file_error_text(error) + ".\n");
        }
        if (result.end == CaptureEnd::other_printer) {
            line.close_leaving_note();
            say(streams.err, "Tramelino: " + heading + " veio de outro ECF e nao foi incluida no trabalho.\n" +
                                 "O trabalho e do " + describe_printer(owner) + "; esta parte veio do " +
                                 describe_printer(sender) + ".\n" +
                                 (result.file_written.empty()
                                      ? "O texto recebido nao pode ser guardado: " + file_error_text(result.file_error)
                                      : "O texto recebido foi guardado em " + result.file_written) +
                                 "; as partes ja gravadas nao foram alteradas.\nConclua o trabalho no ECF dele, ou "
                                 "abandone-o com \"Tramelino " +
                                 held + " --abandonar\".\n");
            return exit_status(result);
        }
        if (result.end != CaptureEnd::completed) {
            line.close_leaving_note();
            say(streams.err, "Tramelino: " + heading + " nao concluida; o mesmo comando continua desta parte.\n");
            return exit_status(result);
        }
        if (result.sha256.empty() || (error = folder.record(part.file_name, result.sha256)) != 0) {
            line.close_leaving_note();
            say(streams.err, "Tramelino: erro ao gravar " + folder.file(kPartsSums) + ": " +
                                 file_error_text(error != 0 ? error : EIO) + ".\n");
            return kExitFileError;
        }
        ++done_here;
        spent_here += result.duration;
        if (context.part_committed) context.part_committed(result.duration);
        say(streams.err, heading + ": " + target.reading_file + " " + std::to_string(result.text_bytes) + " bytes\n");
    }
    if (!context.line) line.close_leaving_note();

    // Every part is in: the reading is their concatenation, checked again
    // against the folder's checksums as it is written.
    const auto listed = read_sums(folder.file(kPartsSums));
    std::vector<std::string> sums;
    for (const std::string &name : names) {
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto &e) { return e.first == name; });
        sums.push_back(found == listed.end() ? std::string() : found->second);
    }
    std::optional<std::size_t> bytes = folder.stitched_earlier(reading);
    if (!bytes) {
        std::string bad_part;
        error = 0;
        ReadingFile out(reading);
        bytes = stitch_parts(folder, names, sums, out, error, bad_part);
        if (!bytes && !bad_part.empty()) {
            say(streams.err, "Tramelino: a parte " + bad_part + " nao confere com " + folder.file(kPartsSums) +
                                 ".\nO mesmo comando a guarda de lado e a pede de novo. O arquivo " + reading +
                                 " nao foi alterado.\n");
            return kExitNotCompleted;
        }
        CaptureAudit audit;
        audit.command = held + " (" + std::to_string(count) + (count == 1 ? " parte)" : " partes)");
        audit.outcome = "concluida";
        audit.completed = true;
        audit.text_bytes = bytes.value_or(0);
        // The capture time of the job: every capture of its parts, in every
        // run (the sum of their lines in the log).
        audit.duration = folder.recorded_time();
        audit.file = reading;
        // A complete reading makes its kind's `_parcial` file stale, as any reading does.
        audit.partial_file = partial_file_name(job.entry);
        // Noted first, then committed with its trail like any reading: a run
        // killed at any instant leaves a journal the next run finishes, and
        // the note tells that run the commit was made (it only moves the
        // folder then).
        CommitReport commit;
        if (bytes) {
            if ((error = folder.note_stitch(reading, out.sha256())) == 0) {
                commit = commit_reading(out, audit, std::time(nullptr));
                error = commit.error;
            }
        }
        if (!commit.committed) {
            out.discard();
            say(streams.err, "Tramelino: erro ao gravar o arquivo " + reading + ": " + file_error_text(error) +
                                 ".\nAs partes estao em " + folder.path() + "/; o mesmo comando tenta de novo. O arquivo " +
                                 reading + " nao foi alterado.\n");
            return kExitFileError;
        }
        for (const std::string &warning : commit.audit.warnings) say(streams.err, "Tramelino: aviso: " + warning + ".\n");
    }
    if (!folder.move_to_history(std::time(nullptr), error)) {
        say(streams.err, "Tramelino: aviso: a pasta " + folder.path() + "/ nao foi movida para " + kHistoryDirectory +
                             "/: " + file_error_text(error) + ".\n");
    }
    if (context.reading_committed) {
        context.reading_committed(reading, *bytes);
        return kExitCompleted;
    }
    if (!put_result(streams.out, reading + " " + std::to_string(*bytes) + "\n")) {
        return result_lost(streams.err, "A leitura foi concluida e esta completa no arquivo " + reading + " (" +
                                            std::to_string(*bytes) + " bytes).\n");
    }
    return kExitCompleted;
}
}  // namespace

int run_reading_job(const Job &job, const std::vector<std::string> &arguments, const JobStreams &streams,
                    const CaptureLimits &limits, JobContext &context) {
    return job.parts ? run_parts(job, arguments, streams, limits, context) : run_reading(job, streams, limits, context);
}

int run_job(const std::vector<std::string> &arguments, const JobStreams &streams, const CaptureLimits &limits) {
    // The archive and its check take their own arguments.
    if (const std::optional<int> status = run_archive_command(arguments, streams, limits)) return *status;
    const Job job = parse_command_line(arguments, QV_Getdataatual);
    switch (job.kind) {
    case Job::Kind::help:
        return put_result(streams.out, help_text()) ? kExitCompleted : result_lost(streams.err, "");
    case Job::Kind::version:
        return put_result(streams.out, version_text()) ? kExitCompleted : result_lost(streams.err, "");
    case Job::Kind::usage_error:
        say(streams.err, "Tramelino: " + job.error + "\n\n" + usage_text() +
                             "Use \"Tramelino --help\" para ver todas as opcoes.\n");
        return kExitUsage;
    case Job::Kind::reading:
    {
        JobContext alone;
        return run_reading_job(job, arguments, streams, limits, alone);
    }
    case Job::Kind::detect: {
        const int err_fd = fileno(streams.err);
        return run_detect_command(streams.out, streams.err, err_fd >= 0 && isatty(err_fd), job.choice);
    }
    case Job::Kind::menu: break;
    }
    return kExitUsage;
}

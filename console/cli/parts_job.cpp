#include "cli/parts_job.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/audit.h"
#include "core/calendar_date.h"
#include "core/messages.h"
#include "core/reading_file.h"
#include "core/waits.h"
#include "posix_io.h"
#include "core/printer_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// "M:SS", or "H:MM:SS" once it runs to hours.
std::string job_time(Clock::duration duration) {
    const long long seconds = std::max<long long>(0, std::chrono::ceil<std::chrono::seconds>(duration).count());
    if (seconds < 3600) return minutes_and_seconds(duration);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

// A part's command in the log, for the text a killed run left of it: the
// command that run sent.
std::string part_command(const std::string &held, const std::string &part_file) {
    const Job recorded = parse_command_line(record_words(held), QV_Getdataatual);
    if (recorded.parts) {
        for (std::size_t k = 0; k < recorded.parts->count(); ++k)
            if (const Part part = recorded.parts->part(k); part.file_name == part_file) return part.command;
    }
    return held;
}

int folder_in_use(const std::string &shown_folder, const JobStreams &streams) {
    say(streams.err, "Tramelino: a pasta " + shown_folder + "/ esta em uso por outra execucao do Tramelino; "
                     "nada foi enviado ao ECF.\n");
    return kExitNoLink;
}

int folder_failed(const std::string &shown_folder, int error, const JobStreams &streams) {
    say(streams.err, "Tramelino: erro ao preparar a pasta " + shown_folder + "/: " + file_error_text(error) +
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
    case PartsFolder::Opened::failed: return folder_failed(folder.path(), error, streams);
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

// A parts job's run, one step after another (run_parts): the plan the
// folder holds, the resume (what it holds committed, checked, set aside),
// the part loop and the stitch. Its members are the run's state, which
// the steps share.
struct PartsRun {
    PartsRun(const Job &job, const std::vector<std::string> &arguments, const JobStreams &streams,
             JobContext &context);

    std::optional<int> find_plan();
    std::optional<int> take_folder(bool made_here);
    void resume();
    void learn_owner();
    std::string time_left(const CaptureStatus &status) const;
    std::optional<int> take_parts(PrinterLine &line, CaptureLines &lines);
    std::optional<int> take_part(std::size_t k, PrinterLine &line, CaptureLines &lines);
    std::optional<int> ready_for_part(const Part &part, const CaptureTarget &target, PrinterLine &line,
                                      CaptureLines &lines);
    int no_link(const Part &part, const CaptureTarget &target, const PrinterLine &line, CaptureLines &lines);
    std::string keep_aside(int text, const std::string &stem, const PrinterLine &line, JobPrinter &sender);
    std::optional<int> part_taken(const Part &part, const std::string &heading, const CaptureTarget &target,
                                  const CaptureResult &result, const JobPrinter &sender, PrinterLine &line);
    std::vector<std::string> listed_sums() const;
    int stitch();
    CaptureAudit stitch_audit(std::size_t text_bytes) const;
    int finish(std::size_t bytes);
    // A path of the job as its messages name it: inside a larger job's
    // folder, with that folder as the user typed it.
    std::string shown(const std::string &path) const { return context.folder + path; }

    const Job &job;
    const JobStreams &streams;
    JobContext &context;
    const std::string reading;
    PartsFolder folder;
    std::string typed;
    int error = 0;
    // The plan the folder holds: a final date "0" stays the day it was.
    std::optional<PartsPlan> plan;
    std::string held;
    bool have_folder = false;
    std::size_t count = 0;
    std::vector<std::string> names;
    PartsFolder::Check check;
    // Whose parts the job holds. None yet: the first part accepted says.
    JobPrinter owner;
    // The pace of the parts taken in this run gives the job's time left.
    std::size_t done_here = 0;
    Clock::duration spent_here{};
    std::size_t left_after_current = 0;
};

PartsRun::PartsRun(const Job &job, const std::vector<std::string> &arguments, const JobStreams &streams,
                   JobContext &context)
    : job(job), streams(streams), context(context), reading(reading_file_name(job.entry)),
      folder(parts_folder_name(reading)) {
    for (const std::string &argument : arguments)
        if (argument != "--abandonar") typed += (typed.empty() ? "" : " ") + argument;
}

// The folder found (and held when it is there) and the plan: the one the
// folder holds, else this run's. An exit status when the run ends here: a
// folder in use or failing, another job's, --abandonar.
std::optional<int> PartsRun::find_plan() {
    const PartsFolder::Held existing = folder.hold(false, error);
    if (existing == PartsFolder::Held::in_use) return folder_in_use(shown(folder.path()), streams);
    if (existing == PartsFolder::Held::failed) return folder_failed(shown(folder.path()), error, streams);
    if (job.abandon) return abandon_job(job, folder, existing == PartsFolder::Held::held, typed, streams);

    plan = job.parts;
    held = plan->arguments();
    have_folder = existing == PartsFolder::Held::held;
    if (have_folder) {
        if (const std::optional<int> status = take_folder(false)) return *status;
    }
    count = plan->count();
    names.reserve(count);
    for (std::size_t k = 0; k < count; ++k) names.push_back(plan->part(k).file_name);
    return std::nullopt;
}

// Opens the held folder's job; an exit status when it is not this one.
std::optional<int> PartsRun::take_folder(bool made_here) {
    switch (folder.open(job.parts->arguments(), typed, held, error, part_command)) {
    case PartsFolder::Opened::other_job:
        if (made_here) return folder_in_use(shown(folder.path()), streams);
        say(streams.err, "Tramelino: a pasta " + shown(folder.path()) + "/ guarda outro trabalho, ainda nao concluido: \"" +
                             held + "\".\nConclua-o com \"Tramelino " + held + "\" ou abandone-o com \"Tramelino " +
                             held + " --abandonar\". Nada foi enviado ao ECF.\n");
        return kExitUsage;
    case PartsFolder::Opened::failed: return folder_failed(shown(folder.path()), error, streams);
    case PartsFolder::Opened::resumed:
        // Another run made it meanwhile, and may have planned it otherwise.
        if (made_here) return folder_in_use(shown(folder.path()), streams);
        break;
    case PartsFolder::Opened::created: break;
    }
    if (held != plan->arguments()) {
        Job recorded = parse_command_line(record_words(held), QV_Getdataatual);
        if (!recorded.parts || recorded.entry != job.entry) {
            say(streams.err, "Tramelino: o arquivo " + shown(folder.file(kPartsJob)) +
                                 " nao descreve um trabalho valido: \"" + held + "\".\nNada foi enviado ao ECF.\n");
            return kExitUsage;
        }
        plan = recorded.parts;
    }
    return std::nullopt;
}

// What the folder holds: each part checked against its checksum (one that
// fails set aside and asked again, a whole one without its line taken in),
// and whose parts they are.
void PartsRun::resume() {
    if (have_folder) check = folder.check(names, std::time(nullptr));
    for (const std::string &moved : check.moved) {
        // "<part> -> <the name it took>", both named from where the command ran.
        const std::size_t arrow = moved.find(" -> ");
        say(streams.err, "Tramelino: parte que nao confere com " + std::string(kPartsSums) +
                             ", guardada a parte e pedida de novo: " +
                             (arrow == std::string::npos
                                  ? shown(moved)
                                  : shown(moved.substr(0, arrow)) + " -> " + shown(moved.substr(arrow + 4))) +
                             "\n");
    }
    for (const std::string &taken : check.taken_in)
        say(streams.err, "Tramelino: parte completa sem linha em " + std::string(kPartsSums) + ", incluida: " +
                             shown(taken) + "\n");
    for (const std::string &problem : check.problems) warn(streams.err, context.folder, problem);
    if (!check.committed.empty() && check.committed.size() < count) {
        say(streams.err, "Tramelino: retomando " + held + ": " + std::to_string(check.committed.size()) + " de " +
                             std::to_string(count) + " partes ja gravadas.\n");
    }
    if (!check.committed.empty()) {
        owner = folder.printer();
        if (!owner.known()) learn_owner();
    }
    // A step of a larger job: bound to its printer from the start.
    if (!owner.known() && context.printer) owner = *context.printer;
}

// A folder of an earlier version records no printer: its first part's own
// text names it, when it carries a serial; otherwise this run's printer is
// taken as the job's.
void PartsRun::learn_owner() {
    for (const std::string &name : names) {
        if (!check.committed.count(name)) continue;
        const posix_io::UniqueFd text(::open(folder.file(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (text.valid()) owner.serial = printer_serial(text.get());
        break;
    }
    say(streams.err, "Tramelino: aviso: a pasta " + shown(folder.path()) + "/ nao registra o ECF do trabalho; " +
                         (owner.serial.empty() ? "o ECF desta execucao fica registrado como o do trabalho"
                                               : "as partes gravadas sao do ECF de numero de fabricacao " +
                                                     owner.serial + ", e so ele continua o trabalho") +
                         ".\n");
}

// The job's time left, after the part's progress line: the pace of the
// parts taken in this run.
std::string PartsRun::time_left(const CaptureStatus &status) const {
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
}

// The part loop: every part not committed yet, in order. An exit status
// when one ends the run.
std::optional<int> PartsRun::take_parts(PrinterLine &line, CaptureLines &lines) {
    lines.set_job_note([this](const CaptureStatus &status) { return time_left(status); });
    if (context.note) lines.set_job_note(context.note);
    for (std::size_t k = 0; k < count; ++k) {
        if (check.committed.count(names[k])) continue;
        if (const std::optional<int> status = take_part(k, line, lines)) return status;
    }
    if (!context.line) line.close_leaving_note();
    return std::nullopt;
}

std::optional<int> PartsRun::take_part(std::size_t k, PrinterLine &line, CaptureLines &lines) {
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
    if (const std::optional<int> status = ready_for_part(part, target, line, lines)) return status;
    // Checked before it is committed: a part from another printer is
    // kept aside as evidence, never joins the job.
    JobPrinter sender;
    target.set_aside = [&](int text) { return keep_aside(text, stem, line, sender); };
    const CaptureResult result = perform_capture(lines, line, job.entry, part.command, target);
    for (const std::string &warning : result.audit_warnings) warn(streams.err, context.folder, warning);
    return part_taken(part, heading, target, result, sender, line);
}

// The port first, then the folder: a job that cannot reach its printer
// leaves nothing behind to stand in the next one's way. An exit status
// when the part cannot be asked for.
std::optional<int> PartsRun::ready_for_part(const Part &part, const CaptureTarget &target, PrinterLine &line,
                                            CaptureLines &lines) {
    if (!line.usable() && !line.reopen()) return no_link(part, target, line, lines);
    if (!have_folder) {
        switch (folder.hold(true, error)) {
        case PartsFolder::Held::in_use: line.close_leaving_note(); return folder_in_use(shown(folder.path()), streams);
        case PartsFolder::Held::failed:
        case PartsFolder::Held::absent: line.close_leaving_note(); return folder_failed(shown(folder.path()), error, streams);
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
        say(streams.err, "Tramelino: o trabalho em " + shown(folder.path()) + "/ e do " + describe_printer(owner) +
                             "; esta execucao usa a porta " + (here.device.empty() ? "?" : here.device) +
                             ", e sem numero de fabricacao outra porta e outro ECF.\nNada foi enviado ao ECF. "
                             "Conclua o trabalho no ECF dele, ou abandone-o com \"Tramelino " +
                             held + " --abandonar\".\n");
        return kExitNotCompleted;
    }
    return std::nullopt;
}

// The port would not open: said as a capture says it, and on record.
int PartsRun::no_link(const Part &part, const CaptureTarget &target, const PrinterLine &line, CaptureLines &lines) {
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
        warn(streams.err, context.folder, warning);
    return kExitNoLink;
}

// A part's whole text, before it is committed: "" when it comes from the
// job's printer (what it tells of it then recorded), otherwise the name
// that keeps it aside.
std::string PartsRun::keep_aside(int text, const std::string &stem, const PrinterLine &line, JobPrinter &sender) {
    sender = printer_on(line);
    sender.serial = printer_serial(text);
    if (!same_printer(owner, sender)) {
        return folder.file(stem + "_outro-ECF" + (sender.serial.empty() ? "" : "-" + sender.serial) + ".txt");
    }
    const JobPrinter now = learned(owner, sender);
    if (now != folder.printer() && (error = folder.record_printer(now)) != 0) {
        say(streams.err, "Tramelino: aviso: o ECF do trabalho nao pode ser registrado em " +
                             shown(folder.file(kPartsJob)) + ": " + file_error_text(error) + ".\n");
    }
    owner = now;
    if (context.printer) *context.printer = now;
    return "";
}

// What became of a part: committed and listed, or an exit status that
// ends the run.
std::optional<int> PartsRun::part_taken(const Part &part, const std::string &heading, const CaptureTarget &target,
                                        const CaptureResult &result, const JobPrinter &sender, PrinterLine &line) {
    // Its time counts in the job's, whatever became of it (a text from
    // another printer is no capture of the job's, and leaves the job's
    // files as they were); noted before its checksum line, so a part
    // taken in after a stop has it too.
    if (result.end != CaptureEnd::other_printer && result.duration > Clock::duration::zero()) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(result.duration);
        if ((error = folder.record_time(part.file_name, took, outcome_word(result.end))) != 0)
            say(streams.err, "Tramelino: aviso: o tempo da parte nao pode ser registrado em " +
                                 shown(folder.file(kPartsTimes)) + ": " + file_error_text(error) + ".\n");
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
        say(streams.err, "Tramelino: erro ao gravar " + shown(folder.file(kPartsSums)) + ": " +
                             file_error_text(error != 0 ? error : EIO) + ".\n");
        return kExitFileError;
    }
    ++done_here;
    spent_here += result.duration;
    if (context.part_committed) context.part_committed(result.duration);
    say(streams.err, heading + ": " + shown(target.reading_file) + " " + std::to_string(result.text_bytes) + " bytes\n");
    return std::nullopt;
}

// Each part's SHA-256 as the folder lists it, in the plan's order ("" for
// one it does not list).
std::vector<std::string> PartsRun::listed_sums() const {
    const auto listed = read_sums(folder.file(kPartsSums));
    std::vector<std::string> sums;
    for (const std::string &name : names) {
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto &e) { return e.first == name; });
        sums.push_back(found == listed.end() ? std::string() : found->second);
    }
    return sums;
}

// Every part is in: the reading is their concatenation, checked again
// against the folder's checksums as it is written.
int PartsRun::stitch() {
    const std::vector<std::string> sums = listed_sums();
    std::optional<std::size_t> bytes = folder.stitched_earlier(reading);
    if (!bytes) {
        std::string bad_part;
        error = 0;
        ReadingFile out(reading);
        bytes = stitch_parts(folder, names, sums, out, error, bad_part);
        if (!bytes && !bad_part.empty()) {
            say(streams.err, "Tramelino: a parte " + shown(bad_part) + " nao confere com " + shown(folder.file(kPartsSums)) +
                                 ".\nO mesmo comando a guarda de lado e a pede de novo. O arquivo " + shown(reading) +
                                 " nao foi alterado.\n");
            return kExitNotCompleted;
        }
        const CaptureAudit audit = stitch_audit(bytes.value_or(0));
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
            say(streams.err, "Tramelino: erro ao gravar o arquivo " + shown(reading) + ": " + file_error_text(error) +
                                 ".\nAs partes estao em " + shown(folder.path()) + "/; o mesmo comando tenta de novo. O arquivo " +
                                 shown(reading) + " nao foi alterado.\n");
            return kExitFileError;
        }
        for (const std::string &warning : commit.audit.warnings) warn(streams.err, context.folder, warning);
    }
    return finish(*bytes);
}

// The stitched reading's line in the trail.
CaptureAudit PartsRun::stitch_audit(std::size_t text_bytes) const {
    CaptureAudit audit;
    audit.command = held + " (" + std::to_string(count) + (count == 1 ? " parte)" : " partes)");
    audit.outcome = "concluida";
    audit.completed = true;
    audit.text_bytes = text_bytes;
    // The capture time of the job: every capture of its parts, in every
    // run (the sum of their lines in the log).
    audit.duration = folder.recorded_time();
    audit.file = reading;
    // A complete reading makes its kind's `_parcial` file stale, as any reading does.
    audit.partial_file = partial_file_name(job.entry);
    return audit;
}

// The reading is committed: the folder goes to historico/, and the result
// out.
int PartsRun::finish(std::size_t bytes) {
    if (!folder.move_to_history(std::time(nullptr), error)) {
        say(streams.err, "Tramelino: aviso: a pasta " + shown(folder.path()) + "/ nao foi movida para " + kHistoryDirectory +
                             "/: " + file_error_text(error) + ".\n");
    }
    if (context.reading_committed) {
        context.reading_committed(reading, bytes);
        return kExitCompleted;
    }
    if (!put_result(streams.out, reading + " " + std::to_string(bytes) + "\n")) {
        return result_lost(streams.err, "A leitura foi concluida e esta completa no arquivo " + reading + " (" +
                                            std::to_string(bytes) + " bytes).\n");
    }
    return kExitCompleted;
}

}  // namespace

// A long reading in parts: each part an ordinary capture into the job's
// folder, checked to come from the job's printer, committed and listed;
// once all are in, the reading file is their concatenation, with the
// whole trail, and the folder goes to historico/. The same command after
// any stop carries on from the first part missing. The folder is this
// run's alone (a lock) from the moment it is found to the end, and it is
// made only once the port is open and the first part is about to go out.
int run_parts(const Job &job, const std::vector<std::string> &arguments, const JobStreams &streams,
              const CaptureLimits &limits, JobContext &context) {
    PartsRun run(job, arguments, streams, context);
    if (const std::optional<int> status = run.find_plan()) return *status;
    run.resume();
    JobLine job_line(job, streams, limits, context);
    if (const std::optional<int> status = run.take_parts(job_line.line, job_line.lines)) return *status;
    return run.stitch();
}

#include "cli/archive_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "atomic_file.h"
#include "cli/reading_job.h"
#include "core/audit.h"
#include "core/calendar_date.h"
#include "core/output.h"
#include "core/waits.h"
#include "core/messages.h"
#include "core/parts_folder.h"
#include "core/parts_plan.h"
#include "posix_io.h"
#include "core/sha256.h"
#include "core/printer_line.h"

#ifndef TRAMELINO_VERSION
#error "TRAMELINO_VERSION comes from the project's version in CMake"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using posix_io::UniqueFd;

std::chrono::year_month_day today_date() {
    char field[kDateField] = {};
    QV_Getdataatual(field);
    return parse_calendar_date(field, std::chrono::year_month_day{}).value_or(std::chrono::year_month_day{});
}

// ---- The archive's arguments --------------------------------------------------------------

struct ArchiveArguments {
    std::string first, last;            // dd/mm/aaaa, the final date resolved
    std::string first_typed, last_typed;  // as typed ("0": today)
    std::string days_mf = "31", days_mfd = "1";
    std::string folder = kArchiveDefaultFolder;
    std::vector<std::string> port_words;  // --porta ..., --velocidade ..., for every step

    // The job in the words TRABALHO keeps: the same on any day.
    std::string canonical() const {
        return "arquivo " + first + " " + last + " --dias-mf " + days_mf + " --dias-mfd " + days_mfd;
    }
    std::string typed() const {
        return "arquivo " + first_typed + " " + last_typed + " --dias-mf " + days_mf + " --dias-mfd " + days_mfd;
    }
};

struct Step {
    const char *title;
    std::vector<std::string> words;  // the ordinary job's
    Job job;
};

// The four steps, each the ordinary job of its kind; nullopt with the
// first step's error.
std::optional<std::vector<Step>> plan_steps(const ArchiveArguments &arguments, std::string &error) {
    std::vector<Step> steps{
        {"leitura X", {"leitura-x"}, {}},
        {"leitura de parametros", {"leitura-parametros"}, {}},
        {"Memoria Fiscal completa por datas",
         {"mf-data", arguments.first, arguments.last, "--partes", arguments.days_mf}, {}},
        {"Fita Detalhe por datas", {"mfd-data", arguments.first, arguments.last, "--partes", arguments.days_mfd}, {}},
    };
    for (Step &step : steps) {
        step.words.insert(step.words.end(), arguments.port_words.begin(), arguments.port_words.end());
        step.job = parse_command_line(step.words, QV_Getdataatual);
        if (step.job.kind != Job::Kind::reading) {
            error = step.job.error;
            return std::nullopt;
        }
    }
    return steps;
}

// The options of `arquivo` into `parsed`, the other words into `values`;
// false with `error`.
bool take_options(const std::vector<std::string> &words, ArchiveArguments &parsed, std::vector<std::string> &values,
                  std::string &error) {
    std::map<std::string, bool> given;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        std::string name, value;
        for (const char *option : {"--pasta", "--dias-mf", "--dias-mfd", "--porta", "--velocidade"}) {
            if (word == option || word.starts_with(std::string(option) + "=")) name = option;
        }
        if (name.empty()) {
            if (word.size() > 1 && word[0] == '-') {
                error = "opcao desconhecida: " + word;
                return false;
            }
            values.push_back(word);
            continue;
        }
        if (word == name) {
            if (i + 1 >= words.size()) {
                error = "falta o valor de " + name;
                return false;
            }
            value = words[++i];
        } else {
            value = word.substr(name.size() + 1);
        }
        if (given[name]) {
            error = name + " foi dada mais de uma vez";
            return false;
        }
        given[name] = true;
        if (name == "--pasta") {
            if (value.empty() || value.find('\n') != std::string::npos) {
                error = "pasta invalida: \"" + value + "\"";
                return false;
            }
            parsed.folder = value;
        } else if (name == "--dias-mf" || name == "--dias-mfd") {
            const std::optional<int> days = posix_io::parse_whole_number(value, 1, 99999999);
            if (!days) {
                error = "numero de dias invalido em " + name + ": \"" + value + "\" (use um numero inteiro de 1 a 99999999)";
                return false;
            }
            (name == "--dias-mf" ? parsed.days_mf : parsed.days_mfd) = std::to_string(*days);
        } else {
            parsed.port_words.insert(parsed.port_words.end(), {name, value});
        }
    }
    return true;
}

// `arquivo`'s words after its name; nullopt with `error`.
std::optional<ArchiveArguments> parse_archive(const std::vector<std::string> &words, std::string &error) {
    ArchiveArguments parsed;
    std::vector<std::string> values;
    if (!take_options(words, parsed, values, error)) return std::nullopt;
    if (values.empty() || values.size() > 2) {
        error = "arquivo aceita INICIAL e, se quiser, FINAL, mas recebeu " + std::to_string(values.size()) +
                (values.size() == 1 ? " parametro" : " parametros");
        return std::nullopt;
    }
    const std::chrono::year_month_day today = today_date();
    parsed.first_typed = values[0];
    parsed.last_typed = values.size() > 1 ? values[1] : "0";
    const std::optional<std::chrono::year_month_day> first =
        parsed.first_typed == "0" ? std::nullopt : parse_calendar_date(parsed.first_typed, today);
    const std::optional<std::chrono::year_month_day> last = parse_calendar_date(parsed.last_typed, today);
    if (!first || !last) {
        error = "data invalida: \"" + (!first ? parsed.first_typed : parsed.last_typed) +
                "\" (use uma data do calendario: dd/mm/aaaa, dd/mm/aa ou ddmmaaaa; 0 = hoje so como FINAL)";
        return std::nullopt;
    }
    if (*first > *last) {
        error = "a data inicial (" + parsed.first_typed + ") nao pode ser maior que a data final (" +
                parsed.last_typed + ")";
        return std::nullopt;
    }
    parsed.first = printer_date(*first);
    parsed.last = printer_date(*last);
    if (!plan_steps(parsed, error)) return std::nullopt;
    return parsed;
}

// What is wrong with the archive's job record (TRABALHO's text), "" when
// nothing: its job as the program writes it, the words it was typed with
// naming the same archive, and at most the printer's line. A record read
// otherwise would plan other dates or bind another printer.
std::string record_damage(const std::string &text) {
    if (text.empty() || !text.ends_with('\n')) return "incompleto";
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() < 2 || lines.size() > 3) return "numero de linhas inesperado";
    std::string error;
    const auto archive_of = [&](const std::string &line) -> std::optional<ArchiveArguments> {
        std::vector<std::string> words = record_words(line);
        if (words.empty() || words[0] != "arquivo") return std::nullopt;
        words.erase(words.begin());
        for (const std::string &word : words)
            if (word.starts_with("--pasta") || word.starts_with("--porta") || word.starts_with("--velocidade"))
                return std::nullopt;
        return parse_archive(words, error);
    };
    const std::optional<ArchiveArguments> job = archive_of(lines[0]);
    if (!job || job->canonical() != lines[0]) return "a primeira linha nao descreve um arquivo";
    const std::optional<ArchiveArguments> typed = archive_of(lines[1]);
    if (!typed || typed->typed() != lines[1] || typed->first != job->first || typed->days_mf != job->days_mf ||
        typed->days_mfd != job->days_mfd || (typed->last_typed != "0" && typed->last != job->last))
        return "a segunda linha nao descreve o mesmo arquivo";
    if (lines.size() == 3) {
        const std::string &printer = lines[2];
        const std::size_t port = printer.find(" porta="), device = printer.find(" dispositivo=");
        const bool serial_sound =
            port != std::string::npos && port >= 8 &&
            std::all_of(printer.begin() + 8, printer.begin() + static_cast<long>(port),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
        if (!printer.starts_with("ECF fab=") || !serial_sound || device == std::string::npos || device < port)
            return "a linha do ECF esta ilegivel";
    }
    return "";
}

// ---- The folder -----------------------------------------------------------------------------

// The archive's folder as the current directory for the run, by
// descriptor: every reading, trail and parts folder of the ordinary jobs
// lands inside it, and the way back is the directory the command was
// started in (where QVCOM.ini and ports.ini are read).
class InsideFolder {
public:
    bool enter(const std::string &folder) {
        started_ = UniqueFd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        inside_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!started_.valid() || !inside_.valid() || ::fchdir(inside_.get()) < 0) return false;
        entered_ = true;
        return true;
    }
    ~InsideFolder() {
        if (entered_ && ::fchdir(started_.get()) < 0) {
            // Nothing more is done in this run; the program ends.
        }
    }
    InsideFolder() = default;
    InsideFolder(const InsideFolder &) = delete;
    InsideFolder &operator=(const InsideFolder &) = delete;

    // The library reads its configuration files where the command was
    // started, whenever the link is opened.
    LinkCalls link(const PortChoice &choice) const {
        LinkCalls calls = library_link(choice);
        calls.open = [open = calls.open, started = started_.get(), inside = inside_.get()] {
            if (::fchdir(started) < 0) return 0;
            const int opened = open();
            if (::fchdir(inside) < 0) return 0;
            return opened;
        };
        return calls;
    }

private:
    UniqueFd started_, inside_;
    bool entered_ = false;
};

std::string absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    return error ? path : (here / path).string();
}


std::size_t size_of(const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

// Whether a step's reading in the current directory matches its ".sha256".
bool reading_matches(const std::string &file) {
    int error = 0;
    const posix_io::SmallFile line = posix_io::read_small_file(file + ".sha256", kJobFileLimit, posix_io::Links::refuse);
    const std::optional<std::string> sha = file_sha256("", file, error);
    return line && sha && line.text == checksum_line(*sha, file);
}

// ---- The summary ------------------------------------------------------------------------------

std::string summary_text(const ArchiveArguments &arguments, const std::string &folder, const JobPrinter &printer,
                         const std::vector<Step> &steps) {
    std::string text = "Arquivo do ECF - Tramelino " + std::string(TRAMELINO_VERSION) + "\n\n";
    text += "ECF: " + (printer.serial.empty() ? std::string("numero de fabricacao nao informado nas leituras")
                                              : "numero de fabricacao " + printer.serial) + "\n";
    text += "Porta: " + (printer.device.empty() ? std::string("?") : printer.device) + "\n";
    text += "Periodo: " + arguments.first + " a " + arguments.last + " (Memoria Fiscal em partes de " +
            arguments.days_mf + " dias, Fita Detalhe em partes de " + arguments.days_mfd + " dias)\n";
    text += "Pasta: " + folder + "\n\nLeituras:\n";
    for (const Step &step : steps) {
        const std::string file = reading_file_name(step.job.entry);
        char line[160];
        std::snprintf(line, sizeof line, "  %-16s %12zu bytes", file.c_str(), size_of(file));
        text += line;
        if (step.job.parts) text += "  " + std::to_string(step.job.parts->count()) + " partes";
        text += "  (" + std::string(step.title) + ")\n";
    }
    // The first and last time of the work, from the trail.
    const std::string log = posix_io::read_small_file(kCaptureLog, kJobFileLimit, posix_io::Links::refuse).text;
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> all;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) all.push_back(line);
        return all;
    }();
    if (!lines.empty()) {
        text += "\nPrimeira leitura: " + lines.front().substr(0, lines.front().find(' ')) +
                "\nUltima leitura:   " + lines.back().substr(0, lines.back().find(' ')) + "\n";
    }
    text += "\nCada leitura tem seu <leitura>.sha256 e sua linha em leituras.log; as partes\n"
            "ficam em historico/ com seus SHA256SUMS. SHA256SUMS, nesta pasta, lista todos\n"
            "os arquivos do arquivo (menos ele mesmo).\n\n"
            "Para conferir, sem o ECF:\n"
            "  Tramelino verificar " + folder + "\n"
            "ou, dentro da pasta:\n"
            "  sha256sum -c SHA256SUMS\n";
    return text;
}

// ---- arquivo ------------------------------------------------------------------------------------


// An archive's run, one step after another (run_archive): the folder held
// (a finished archive only said), entered and resumed; the work counted;
// the four steps; the summary and the manifest. Its members are the run's
// state, which the steps share.
struct ArchiveRun {
    ArchiveRun(std::optional<ArchiveArguments> parsed, const JobStreams &streams, const CaptureLimits &limits);

    std::optional<int> hold();
    std::optional<int> damaged_record();
    std::optional<int> finished();
    std::optional<int> enter();
    std::optional<int> resume();
    void count_work();
    std::optional<int> take_steps();
    std::optional<int> take_step(std::size_t k, JobContext &context, const JobStreams &step_streams);
    std::optional<int> keep_damaged_aside(const Step &step, const std::string &file);
    void bring_back_parts(const Step &step, const std::string &file);
    int write_manifest();

    const JobStreams &streams;
    const CaptureLimits &limits;
    std::optional<ArchiveArguments> arguments;
    const std::string shown;  // as typed, for messages
    // The job and its lock in a folder of their own: the archive's folder
    // itself is the readings' directory, which their trail holds while it
    // commits one.
    const std::string root;
    PartsFolder folder;
    int error = 0;
    std::string error_text;
    PartsFolder::Held existing = PartsFolder::Held::absent;
    InsideFolder inside;
    std::vector<Step> steps;
    JobPrinter printer;
    bool terminal = false;
    std::size_t units_left = 0;
    std::size_t done_here = 0;
    Clock::duration spent_here{};
    std::size_t total = 0;
};

ArchiveRun::ArchiveRun(std::optional<ArchiveArguments> parsed, const JobStreams &streams, const CaptureLimits &limits)
    : streams(streams), limits(limits), arguments(std::move(parsed)), shown(arguments->folder),
      root(absolute(arguments->folder)), folder(root + "/" + kArchiveJobFolder) {}

// The archive's job held when it is there: an exit status when the run
// ends here (in use, failing, finished).
std::optional<int> ArchiveRun::hold() {
    existing = folder.hold(false, error);
    switch (existing) {
    case PartsFolder::Held::in_use:
        say(streams.err, "Tramelino: o arquivo em " + shown + "/ esta em uso por outra execucao do Tramelino; nada "
                         "foi enviado ao ECF.\n");
        return kExitNoLink;
    case PartsFolder::Held::failed:
        say(streams.err, "Tramelino: erro ao abrir a pasta " + shown + "/: " + file_error_text(error) +
                             ".\nNada foi enviado ao ECF.\n");
        return kExitFileError;
    case PartsFolder::Held::held:
        if (const std::optional<int> status = damaged_record()) return status;
        return finished();
    case PartsFolder::Held::absent: break;
    }
    return std::nullopt;
}

// A job record that cannot be what this program wrote: the run ends before
// anything is sent or changed, naming the file and the way on. Nothing
// when the record is sound or not there yet.
std::optional<int> ArchiveRun::damaged_record() {
    const posix_io::SmallFile record = posix_io::read_small_file(folder.file(kPartsJob), kJobFileLimit, posix_io::Links::refuse);
    if (!record && record.error == ENOENT) return std::nullopt;
    const std::string damage = record ? record_damage(record.text) : file_error_text(record.error);
    if (damage.empty()) return std::nullopt;
    const std::string named = shown + "/" + kArchiveJobFolder + "/" + kPartsJob;
    struct stat manifest {};
    const bool done = ::lstat((root + "/" + kArchiveManifest).c_str(), &manifest) == 0;
    say(streams.err, "Tramelino: o registro do arquivo " + named + " esta danificado (" + damage +
                         "); nada foi enviado ao ECF nem alterado.\n" +
                         (done ? "O arquivo esta concluido e nao e alterado: confira-o com \"Tramelino verificar " + shown +
                                     "\" e restaure " + named + " de uma copia.\n"
                               : "Se este comando e o do arquivo, guarde " + named +
                                     " com outro nome (por exemplo TRABALHO.danificado) e repita o comando: as leituras "
                                     "e partes ja gravadas sao conferidas e mantidas.\n"));
    return kExitUsage;
}

// A finished archive is never changed: read, said, left. Nothing when the
// archive is not finished.
std::optional<int> ArchiveRun::finished() {
    struct stat manifest {};
    if (::lstat((root + "/" + kArchiveManifest).c_str(), &manifest) < 0) return std::nullopt;
    const std::vector<std::string> recorded = [&] {
        std::vector<std::string> lines;
        std::istringstream in(posix_io::read_small_file(folder.file(kPartsJob), kJobFileLimit, posix_io::Links::refuse).text);
        for (std::string line; lines.size() < 2 && std::getline(in, line);) lines.push_back(line);
        return lines;
    }();
    const bool same = !recorded.empty() && (recorded[0] == arguments->canonical() ||
                                            (recorded.size() > 1 && recorded[1] == arguments->typed()));
    if (!same) {
        say(streams.err, "Tramelino: a pasta " + shown + "/ guarda outro arquivo, ja concluido: \"" +
                             (recorded.empty() ? std::string("?") : recorded[0]) +
                             "\".\nEscolha outra pasta com --pasta. Nada foi enviado ao ECF.\n");
        return kExitUsage;
    }
    std::size_t bytes = 0;
    for (const char *file : {"leiturax.txt", "leiturap.txt", "leituramf.txt", "leituramfd.txt"})
        bytes += size_of(root + "/" + file);
    say(streams.err, "Tramelino: o arquivo em " + shown + "/ ja esta completo (concluido em " +
                         time_text(local_time_at(manifest.st_mtime), "%d/%m/%Y %H:%M:%S") + "); nada foi enviado ao ECF.\n");
    return put_result(streams.out, shown + " " + std::to_string(bytes) + "\n") ? kExitCompleted : kExitFileError;
}

// The folder made when it is not there, held, and the run's current
// directory; what a killed run left in it settled first.
std::optional<int> ArchiveRun::enter() {
    if (::mkdir(root.c_str(), 0777) == 0) atomic_file::sync_directory(std::filesystem::path(root).parent_path().string());
    switch (existing == PartsFolder::Held::held ? existing : folder.hold(true, error)) {
    case PartsFolder::Held::in_use:
        say(streams.err, "Tramelino: o arquivo em " + shown + "/ esta em uso por outra execucao do Tramelino; nada "
                         "foi enviado ao ECF.\n");
        return kExitNoLink;
    case PartsFolder::Held::held:
        if (existing != PartsFolder::Held::held) {
            if (const std::optional<int> status = damaged_record()) return status;
        }
        break;
    case PartsFolder::Held::failed:
    case PartsFolder::Held::absent:
        say(streams.err, "Tramelino: erro ao criar a pasta " + shown + "/: " + file_error_text(error) +
                             ".\nNada foi enviado ao ECF.\n");
        return kExitFileError;
    }
    atomic_file::sync_directory(root);
    if (!inside.enter(root)) {
        say(streams.err, "Tramelino: erro ao entrar na pasta " + shown + "/: " + file_error_text(errno) +
                             ".\nNada foi enviado ao ECF.\n");
        return kExitFileError;
    }
    // What a killed run left in the archive is settled first, as the
    // program does in its working directory.
    for (const std::string &warning : finish_interrupted_work()) warn(streams.err, shown + "/", warning);
    return std::nullopt;
}

// The archive's job opened (this one, or the run ends) and its steps
// planned with the dates it holds.
std::optional<int> ArchiveRun::resume() {
    std::string held;
    switch (folder.open(arguments->canonical(), arguments->typed(), held, error)) {
    case PartsFolder::Opened::other_job:
        say(streams.err, "Tramelino: a pasta " + shown + "/ guarda outro arquivo, ainda nao concluido: \"" + held +
                             "\".\nConclua-o com \"Tramelino " + held + " --pasta " + shown +
                             "\" ou escolha outra pasta com --pasta. Nada foi enviado ao ECF.\n");
        return kExitUsage;
    case PartsFolder::Opened::failed:
        say(streams.err, "Tramelino: erro ao preparar a pasta " + shown + "/: " + file_error_text(error) +
                             ".\nNada foi enviado ao ECF.\n");
        return kExitFileError;
    case PartsFolder::Opened::created:
    case PartsFolder::Opened::resumed: break;
    }
    // Resumed with a final date "0" on another day: the archive's own dates.
    if (held != arguments->canonical()) {
        std::vector<std::string> recorded = record_words(held);
        if (!recorded.empty()) recorded.erase(recorded.begin());
        recorded.insert(recorded.end(), arguments->port_words.begin(), arguments->port_words.end());
        std::optional<ArchiveArguments> again = parse_archive(recorded, error_text);
        if (!again) {
            say(streams.err, "Tramelino: o arquivo " + folder.file(kPartsJob) + " nao descreve um arquivo valido: \"" +
                                 held + "\".\nNada foi enviado ao ECF.\n");
            return kExitUsage;
        }
        again->folder = arguments->folder;
        arguments = std::move(again);
    }
    steps = *plan_steps(*arguments, error_text);
    return std::nullopt;
}

// Whose record this is, and what is left of it to take.
void ArchiveRun::count_work() {
    // Whose record this is: TRABALHO says; a run killed before it could
    // record it leaves the serial in the readings already committed.
    printer = folder.printer();
    terminal = fileno(streams.err) >= 0 && isatty(fileno(streams.err));

    // The pace of this run's readings gives the archive's time left.
    for (const Step &step : steps) {
        const std::string file = reading_file_name(step.job.entry);
        if (::access(file.c_str(), F_OK) == 0 && reading_matches(file)) {
            if (printer.serial.empty()) {
                const UniqueFd text(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
                if (text.valid()) printer.serial = printer_serial(text.get());
            }
            continue;
        }
        if (!step.job.parts) {
            ++units_left;
            continue;
        }
        const std::size_t committed = read_sums(parts_folder_name(file) + "/" + kPartsSums).size();
        units_left += step.job.parts->count() - std::min(committed, step.job.parts->count());
    }
}

// The four steps on one line, in order; an exit status when one ends the
// run.
std::optional<int> ArchiveRun::take_steps() {
    JobContext context;
    context.printer = &printer;
    context.folder = shown + "/";
    // One line for the whole archive: no step waits for it to open again.
    CaptureLimits line_limits = limits;
    line_limits.before_report = std::chrono::milliseconds(0);
    PrinterLine line(inside.link(steps.front().job.choice), line_limits);
    context.line = &line;
    // Whatever ends the run, the line is closed as a job closes it.
    struct Closing {
        PrinterLine &line;
        ~Closing() { line.close_leaving_note(); }
    } closing{line};
    context.note = [&](const CaptureStatus &status) -> std::string {
        std::optional<Clock::duration> average;
        if (done_here > 0) average = spent_here / static_cast<long>(done_here);
        else if (status.remaining) average = status.elapsed + *status.remaining;
        if (!average) return "";
        const Clock::duration current =
            status.remaining ? *status.remaining : std::max(Clock::duration::zero(), *average - status.elapsed);
        const long after = units_left > 0 ? static_cast<long>(units_left) - 1 : 0;
        return " - arquivo: tempo restante estimado " + minutes_and_seconds(current + *average * after);
    };
    context.part_committed = [&](Clock::duration spent) {
        ++done_here;
        spent_here += spent;
        if (units_left > 0) --units_left;
    };
    const JobStreams step_streams{streams.err, streams.err};
    for (std::size_t k = 0; k < steps.size(); ++k) {
        if (const std::optional<int> status = take_step(k, context, step_streams)) return status;
    }
    line.close_leaving_note();
    return std::nullopt;
}

std::optional<int> ArchiveRun::take_step(std::size_t k, JobContext &context, const JobStreams &step_streams) {
    Step &step = steps[k];
    const std::string file = reading_file_name(step.job.entry);
    const std::string heading = "Etapa " + std::to_string(k + 1) + " de " + std::to_string(steps.size()) + " (" +
                                step.title + ")";
    if (::access(file.c_str(), F_OK) == 0) {
        if (reading_matches(file)) {
            total += size_of(file);
            return std::nullopt;
        }
        if (const std::optional<int> status = keep_damaged_aside(step, file)) return status;
    }
    if (step.job.parts) bring_back_parts(step, file);
    if (stop_requested()) {
        const int signal_number = stop_signal();
        say(streams.err, "Tramelino: arquivo interrompido pelo sinal " + std::to_string(signal_number) +
                             "; o mesmo comando continua de onde parou.\n");
        return signal_number > 0 ? 128 + signal_number : kExitNotCompleted;
    }
    if (terminal) say(streams.err, heading + "\n");
    std::size_t bytes = 0;
    const Clock::time_point started = Clock::now();
    context.reading_committed = [&](const std::string &, std::size_t committed_bytes) { bytes = committed_bytes; };
    const int status = run_reading_job(step.job, step.words, step_streams, limits, context);
    if (status != kExitCompleted) {
        say(streams.err, "Tramelino: o arquivo em " + shown + "/ nao foi concluido (" + heading +
                             "); o mesmo comando continua de onde parou.\n");
        return status;
    }
    if (!step.job.parts) context.part_committed(Clock::now() - started);
    if (printer != folder.printer() && (error = folder.record_printer(printer)) != 0) {
        say(streams.err, "Tramelino: aviso: o ECF do arquivo nao pode ser registrado em " +
                             folder.file(kPartsJob) + ": " + file_error_text(error) + ".\n");
    }
    total += bytes;
    say(streams.err, heading + ": " + shown + "/" + file + " " + std::to_string(bytes) + " bytes\n");
    return std::nullopt;
}

// Damaged since it was committed: kept aside, asked again. An exit status
// when it cannot be kept.
std::optional<int> ArchiveRun::keep_damaged_aside(const Step &step, const std::string &file) {
    const std::string stem = file.substr(0, file.size() - 4) + "_danificado";
    std::optional<std::string> kept = atomic_file::move_to_free_name(file, stem, ".txt", error);
    // Its checksum file goes with it, under a name no check takes as
    // a ".sha256" of the archive.
    if (kept && ::access((file + ".sha256").c_str(), F_OK) == 0)
        atomic_file::move_to_free_name(file + ".sha256", kept->substr(0, kept->size() - 4) + "-sha256", ".txt", error);
    say(streams.err, "Tramelino: " + shown + "/" + file + " nao confere com " + file + ".sha256; " +
                         (kept ? "guardado como " + shown + "/" + *kept + " e pedido de novo"
                               : "nao pode ser guardado de lado: " + file_error_text(error)) +
                         ".\n");
    if (!kept) return kExitFileError;
    if (!step.job.parts) ++units_left;
    return std::nullopt;
}

// The newest finished parts folder of this step's job in historico/ (its
// TRABALHO's job, every part listed, not abandoned); "" when none. Their
// names begin with the time they moved there.
std::string finished_parts_in_history(const Step &step) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(kHistoryDirectory, error))
        if (!entry.is_symlink() && entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.rbegin(), names.rend());
    for (const std::string &name : names) {
        const std::string path = std::string(kHistoryDirectory) + "/" + name + "/";
        const posix_io::SmallFile job = posix_io::read_small_file(path + kPartsJob, kJobFileLimit, posix_io::Links::refuse);
        if (!job || !job.text.starts_with(step.job.parts->arguments() + "\n") ||
            ::access((path + kPartsAbandoned).c_str(), F_OK) == 0)
            continue;
        if (read_sums(path + kPartsSums).size() >= step.job.parts->count()) return name;
    }
    return "";
}

// A parts step's reading gone or damaged while its parts are kept in
// historico/: the finished folder comes back into place, and the step
// checks its parts and stitches them again, asking the printer only for a
// part that no longer matches its line. A folder that cannot come back is
// left where it is, and the step is taken again.
void ArchiveRun::bring_back_parts(const Step &step, const std::string &file) {
    const std::string folder = parts_folder_name(file);
    if (::access(folder.c_str(), F_OK) == 0) return;
    const std::string kept = finished_parts_in_history(step);
    if (kept.empty()) return;
    const std::string from = std::string(kHistoryDirectory) + "/" + kept;
    if ((error = atomic_file::rename_no_replace(from, folder)) != 0) {
        say(streams.err, "Tramelino: aviso: as partes em " + shown + "/" + from + "/ nao podem voltar para " + shown +
                             "/" + folder + "/: " + file_error_text(error) + "; a etapa e pedida de novo.\n");
        return;
    }
    atomic_file::sync_directory(kHistoryDirectory);
    atomic_file::sync_directory(".");
    say(streams.err, "Tramelino: " + shown + "/" + file + " sera costurado de novo com as partes guardadas em " + shown +
                         "/" + from + "/.\n");
}

// The four readings are in: the summary, then the manifest, the archive's
// last file.
int ArchiveRun::write_manifest() {
    error = atomic_file::replace("", kArchiveSummary, summary_text(*arguments, shown, printer, steps));
    std::string manifest;
    for (const std::string &name : error == 0 ? archive_files(".") : std::vector<std::string>{}) {
        const std::optional<std::string> sha = file_sha256("", name, error);
        if (!sha) break;
        manifest += checksum_line(*sha, name);
    }
    if (error == 0) error = atomic_file::replace("", kArchiveManifest, manifest);
    if (error != 0) {
        say(streams.err, "Tramelino: erro ao gravar " + shown + "/" + kArchiveManifest + ": " + file_error_text(error) +
                             ".\nAs leituras estao completas; o mesmo comando tenta de novo.\n");
        return kExitFileError;
    }
    if (terminal) say(streams.err, "Arquivo completo em " + shown + "/ (" + std::to_string(total) + " bytes).\n");
    return put_result(streams.out, shown + " " + std::to_string(total) + "\n") ? kExitCompleted : kExitFileError;
}

int run_archive(const std::vector<std::string> &words, const JobStreams &streams, const CaptureLimits &limits) {
    std::string error_text;
    std::optional<ArchiveArguments> arguments = parse_archive(words, error_text);
    if (!arguments) return archive_usage(streams, error_text);
    ArchiveRun run(std::move(arguments), streams, limits);
    if (const std::optional<int> status = run.hold()) return *status;
    if (const std::optional<int> status = run.enter()) return *status;
    if (const std::optional<int> status = run.resume()) return *status;
    run.count_work();
    if (const std::optional<int> status = run.take_steps()) return *status;
    return run.write_manifest();
}

}  // namespace

// Every file under `root` but its manifest and the atomic helper's work
// folder, relative to it, sorted.
std::vector<std::string> archive_files(const std::string &root) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = std::filesystem::relative(it->path(), root).string();
        if (it->is_directory() && it->path().filename() == atomic_file::kWorkFolder) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->is_symlink() || name == kArchiveManifest) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The usage error of the archive's commands: exit status 2.
int archive_usage(const JobStreams &streams, const std::string &error) {
    say(streams.err, "Tramelino: " + error + "\n\n" + usage_text() + "Use \"Tramelino --help\" para ver todas as opcoes.\n");
    return kExitUsage;
}

std::optional<int> run_archive_command(const std::vector<std::string> &arguments, const JobStreams &streams,
                                       const CaptureLimits &limits) {
    if (arguments.empty() || (arguments[0] != "arquivo" && arguments[0] != "verificar")) return std::nullopt;
    for (const std::string &argument : arguments)
        if (argument == "--help" || argument == "-h") return std::nullopt;
    const std::vector<std::string> words(arguments.begin() + 1, arguments.end());
    return arguments[0] == "arquivo" ? run_archive(words, streams, limits) : run_verify(words, streams);
}

#include "core/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>

#include "atomic_file.h"
#include "core/calendar_date.h"
#include "intent_journal.h"
#include "ostrine.h"
#include "core/messages.h"
#include "posix_io.h"
#include "core/reading_file.h"
#include "core/sha256.h"

namespace {

using posix_io::retry_on_eintr;
using posix_io::UniqueFd;

std::string two_digits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

std::string with_directory_error(const std::string &what, int error) {
    if (error == EACCES || error == EPERM) return what + ": sem permissao de gravacao";
    if (error == EROFS) return what + ": sistema de arquivos somente leitura";
    if (error == ENOTDIR) return what + ": " + kHistoryDirectory + " nao e um diretorio";
    return what + ": " + file_error_text(error);
}

// Copies the committed reading into historico/ under a name nobody has
// taken, hashing every byte on the way. The hash does not depend on the copy:
// when the copy fails the whole file is still read and hashed.
struct CopyResult {
    std::string sha256;
    int read_error = 0;
    std::string history_copy;
    int copy_error = 0;
};

// Copies from `source` (read from its current offset) into historico/ as
// the copy of `base_name` at local time `local`.
CopyResult copy_into_history(int source, const std::string &base_name, const std::tm &local);

CopyResult copy_to_history(const std::string &reading_name, const std::tm &local) {
    UniqueFd source(posix_io::retry_on_eintr([&] { return ::open(reading_name.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!source) {
        CopyResult result;
        result.read_error = errno;
        return result;
    }
    return copy_into_history(source.get(), reading_name, local);
}

CopyResult copy_into_history(int source_fd, const std::string &reading_name, const std::tm &local) {
    CopyResult result;
    // The copy gets the reading's own permissions.
    struct stat source_status {};
    if (::fstat(source_fd, &source_status) < 0) source_status.st_mode = 0644;

    std::optional<atomic_file::Replacement> copy;
    if (::mkdir(kHistoryDirectory, 0777) < 0 && errno != EEXIST) {
        result.copy_error = errno;
    } else {
        // The copy's name is chosen once it is whole: the named copies in
        // the directory are always whole.
        copy.emplace(kHistoryDirectory, reading_name);
        if (!copy->is_open() || !copy->set_mode(source_status.st_mode & 0666)) {
            result.copy_error = copy->error();
            copy.reset();
        }
    }
    const auto to_copy = [&](std::string_view bytes) {
        if (copy && !copy->write(bytes)) {
            result.copy_error = copy->error();
            copy.reset();
        }
        return true;
    };
    std::optional<std::string> sha256 = descriptor_sha256(source_fd, result.read_error, to_copy);
    if (!sha256) return result;
    result.sha256 = std::move(*sha256);
    if (!copy) return result;
    // Two copies in one second (a quick X reading run twice) get a number.
    const auto [stem, extension] = history_stem(reading_name, local);
    int error = 0;
    const std::optional<std::string> name = atomic_file::take_numbered_name(
        stem, extension, [&](const std::string &free) { return copy->commit_new(free) ? 0 : copy->error(); }, error);
    if (name) result.history_copy = std::string(kHistoryDirectory) + "/" + *name;
    else result.copy_error = error;
    return result;
}

// Writes "<file>.sha256" as the reading file itself is written, so a
// checksum file is always whole. 0 or errno.
int write_checksum_file(const std::string &reading_name, const std::string &sha256) {
    return atomic_file::replace("", reading_name + ".sha256", checksum_line(sha256, reading_name));
}

// One line, one write, O_APPEND: lines of two programs writing at once never
// mix. Synced, since the log is the evidence when something went wrong.
int append_to_log(const std::string &line) { return append_line(kCaptureLog, line); }

}  // namespace

int append_line(const std::string &path, const std::string &line) {
    UniqueFd log(posix_io::retry_on_eintr([&] {
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    }));
    if (!log) return errno;
    const ssize_t n = posix_io::retry_on_eintr([&] { return ::write(log.get(), line.data(), line.size()); });
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) != line.size()) return ENOSPC;
    if (posix_io::retry_on_eintr([&] { return ::fsync(log.get()); }) < 0) return errno;
    if (!log.close()) return errno;
    return 0;
}

namespace {

// The command is the operator's text (dates as typed): quoted, with quotes,
// backslashes and control bytes escaped, so a line always parses.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string checksum_line(const std::string &sha256, const std::string &file_name) {
    return sha256 + "  " + file_name + "\n";
}

std::pair<std::string, std::string> history_stem(const std::string &reading_name, const std::tm &local) {
    const std::size_t dot = std::min(reading_name.rfind('.'), reading_name.size());
    return {time_text(local, kFileTimeFormat) + "-" + reading_name.substr(0, dot), reading_name.substr(dot)};
}

std::string history_name(const std::string &reading_name, const std::tm &local, int attempt) {
    const auto [stem, extension] = history_stem(reading_name, local);
    return atomic_file::numbered_name(stem, extension, attempt);
}

std::string capture_log_line(const CaptureAudit &capture, const std::tm &local, long utc_offset_seconds,
                             const std::string &sha256) {
    const std::string when = time_text(local, "%Y-%m-%dT%H:%M:%S");
    const char sign = utc_offset_seconds < 0 ? '-' : '+';
    const long offset_minutes = (utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds) / 60;
    const long milliseconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(capture.duration).count());
    char duration[32];
    std::snprintf(duration, sizeof duration, "%ld.%03lds", milliseconds / 1000, milliseconds % 1000);
    return when + sign + two_digits(static_cast<int>(offset_minutes / 60)) + ":" +
           two_digits(static_cast<int>(offset_minutes % 60)) + " comando=" + quoted(capture.command) +
           " resultado=" + capture.outcome + " bytes=" + std::to_string(capture.text_bytes) +
           " duracao=" + duration + " arquivo=" + (capture.file.empty() ? "-" : quoted(capture.file)) +
           " sha256=" + (sha256.empty() ? "-" : sha256) +
           (capture.wait_ended_by.empty() ? "" : " espera_encerrada_por=" + capture.wait_ended_by) + "\n";
}

namespace {

// "leituramf.txt" -> "leituramf_parcial.txt": where a kind keeps its
// incomplete text.
std::string partial_name_of(const std::string &reading_name) {
    const std::size_t dot = reading_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return reading_name + "_parcial";
    return reading_name.substr(0, dot) + "_parcial" + reading_name.substr(dot);
}

// The history copy of `name` at `local` whose bytes have this SHA-256, if
// one was made: copies of one second take their numbers in order, so the
// search ends at the first free number.
std::string find_history_copy(const std::string &name, const std::tm &local, const std::string &sha256,
                              off_t size) {
    const auto [stem, extension] = history_stem(name, local);
    int error = 0;
    return atomic_file::take_numbered_name(std::string(kHistoryDirectory) + "/" + stem, extension,
                                           [&](const std::string &copy) {
                                               struct stat status {};
                                               if (::lstat(copy.c_str(), &status) < 0) return errno;  // the end
                                               if (!S_ISREG(status.st_mode) || status.st_size != size) return EEXIST;
                                               int read_error = 0;
                                               return file_sha256("", copy, read_error).value_or("") == sha256 ? 0 : EEXIST;
                                           },
                                           error)
        .value_or("");
}

// A `_parcial` file's copy in historico/ is named after the file's own
// time, so the copy made when it was kept and a later search agree.
void copy_partial_to_history(const std::string &partial, AuditReport &report) {
    UniqueFd source(posix_io::retry_on_eintr([&] { return ::open(partial.c_str(), O_RDONLY | O_CLOEXEC); }));
    struct stat status {};
    if (!source || ::fstat(source.get(), &status) < 0) {
        report.warnings.push_back("o arquivo " + partial + " nao pode ser lido: " + file_error_text(errno));
        return;
    }
    CopyResult copied = copy_into_history(source.get(), partial, local_time_at(status.st_mtime));
    report.history_copy = copied.history_copy;
    if (copied.read_error != 0) {
        report.warnings.push_back("o arquivo " + partial + " nao pode ser lido: " + file_error_text(copied.read_error));
    } else if (copied.history_copy.empty()) {
        report.warnings.push_back(with_directory_error(
            "a copia de " + partial + " em " + kHistoryDirectory + "/ nao foi gravada", copied.copy_error));
    }
}

}  // namespace

void keep_earlier_partial_beside(const std::string &partial, std::vector<std::string> &warnings) {
    struct stat status {};
    if (::lstat(partial.c_str(), &status) < 0 || !S_ISREG(status.st_mode) || !partial.ends_with(".txt")) return;
    const std::string when = time_text(local_time_at(status.st_mtime), kFileTimeFormat);
    int error = 0;
    if (!atomic_file::move_to_free_name(partial, partial.substr(0, partial.size() - 4) + "-" + when, ".txt", error))
        warnings.push_back("o arquivo " + partial + " nao pode ser guardado ao lado: " + file_error_text(error));
}

void move_partial_aside(const std::string &partial, std::vector<std::string> &warnings) {
    struct stat status {};
    if (::lstat(partial.c_str(), &status) < 0 || !S_ISREG(status.st_mode)) return;
    const std::tm local = local_time_at(status.st_mtime);
    int error = 0;
    const std::optional<std::string> sha256 = file_sha256("", partial, error);
    if (!sha256) {
        warnings.push_back("o arquivo " + partial + " nao pode ser lido: " + file_error_text(error));
        return;
    }
    if (!find_history_copy(partial, local, *sha256, status.st_size).empty()) {
        if (::unlink(partial.c_str()) == 0) atomic_file::sync_directory(".");
        return;
    }
    if (::mkdir(kHistoryDirectory, 0777) < 0 && errno != EEXIST) {
        warnings.push_back(with_directory_error("o arquivo " + partial + " nao foi movido para " + kHistoryDirectory + "/",
                                                errno));
        return;
    }
    const auto [stem, extension] = history_stem(partial, local);
    if (atomic_file::move_to_free_name(partial, std::string(kHistoryDirectory) + "/" + stem, extension, error)) return;
    if (error == EXDEV || error == EPERM || error == EINVAL || error == ENOSYS) {
        // No move there (another file system, or one that neither renames
        // without replacing nor links): a copy, then the file goes.
        AuditReport copied;
        copy_partial_to_history(partial, copied);
        if (!copied.history_copy.empty() && ::unlink(partial.c_str()) == 0) return;
        warnings.insert(warnings.end(), copied.warnings.begin(), copied.warnings.end());
        return;
    }
    warnings.push_back(with_directory_error("o arquivo " + partial + " nao foi movido para " + kHistoryDirectory + "/",
                                            error));
}

namespace {

// Whether the log already holds this line (a run killed after appending
// it); only the log's end is looked at, where such a line stands.
bool log_has_line(const std::string &line) {
    UniqueFd log(posix_io::retry_on_eintr([&] { return ::open(kCaptureLog, O_RDONLY | O_CLOEXEC); }));
    if (!log) return false;
    constexpr off_t kTail = 256 * 1024;
    struct stat status {};
    if (::fstat(log.get(), &status) < 0) return false;
    const off_t from = status.st_size > kTail ? status.st_size - kTail : 0;
    std::string tail(static_cast<std::size_t>(status.st_size - from), '\0');
    const ssize_t n = posix_io::retry_on_eintr([&] { return ::pread(log.get(), tail.data(), tail.size(), from); });
    if (n < 0) return false;
    tail.resize(static_cast<std::size_t>(n));
    const std::size_t at = tail.find(line);
    return at != std::string::npos && (at == 0 || tail[at - 1] == '\n');
}

}  // namespace

AuditReport record_capture(const CaptureAudit &capture, std::time_t ended) {
    AuditReport report;
    const std::tm local = local_time_at(ended);
    if (capture.completed && !capture.file.empty() && !capture.checksum_and_copy) {
        int error = 0;
        if (auto sha256 = file_sha256("", capture.file, error)) report.sha256 = std::move(*sha256);
        else
            report.warnings.push_back("o arquivo " + capture.file + " nao pode ser lido para calcular o SHA-256: " +
                                      file_error_text(error));
    } else if (capture.completed && !capture.file.empty()) {
        CopyResult copied = copy_to_history(capture.file, local);
        if (copied.read_error != 0) {
            report.warnings.push_back("o arquivo " + capture.file + " nao pode ser lido para calcular o SHA-256: " +
                                      file_error_text(copied.read_error));
        } else {
            report.sha256 = copied.sha256;
            if (const int error = write_checksum_file(capture.file, copied.sha256); error != 0) {
                report.warnings.push_back("o arquivo " + capture.file + ".sha256 nao foi gravado: " +
                                          file_error_text(error));
            }
        }
        report.history_copy = copied.history_copy;
        if (copied.read_error == 0 && copied.history_copy.empty()) {
            report.warnings.push_back(
                with_directory_error(std::string("a copia em ") + kHistoryDirectory + "/ nao foi gravada",
                                     copied.copy_error));
        }
    }
    if (!capture.completed && !capture.file.empty() && capture.checksum_and_copy)
        copy_partial_to_history(capture.file, report);
    if (const int error = append_to_log(capture_log_line(capture, local, local.tm_gmtoff, report.sha256));
        error != 0) {
        report.warnings.push_back(std::string("a linha de ") + kCaptureLog + " nao foi gravada: " +
                                  file_error_text(error));
    }
    return report;
}

void record_capture_once(const CaptureAudit &capture, std::time_t ended, std::vector<std::string> &warnings) {
    const std::tm local = local_time_at(ended);
    const std::string line = capture_log_line(capture, local, local.tm_gmtoff, "");
    if (log_has_line(line)) return;
    if (const int error = append_to_log(line); error != 0)
        warnings.push_back(std::string("a linha de ") + kCaptureLog + " nao foi gravada: " + file_error_text(error));
}

// ---- The journaled commit of a reading ---------------------------------------
//
// A reading, its "<file>.sha256", its history copy and its log line are four
// files: a process killed between them would leave a checksum that no longer
// matches, or a reading nobody logged. So the intent is written first, as a
// journal in the work folder (like a database's journal): which file, which
// temporary, which SHA-256, which log line. Then the commit and the trail;
// the journal goes last. The next run that finds a journal finishes what it
// says before anything else: it commits the temporary if the rename never
// happened, then writes what is missing of the trail, each step only once.

namespace {

constexpr char kJournalSuffix[] = ".pendente";
constexpr char kTrailKind[] = "trilha";

struct Trail {
    std::string file;       // the reading, as the capture named it
    std::string temporary;  // its temporary in the work folder of its directory
    std::string sha256;
    std::size_t bytes = 0;
    std::time_t ended = 0;
    bool checksum_and_copy = true;
    std::string partial;    // the kind's `_parcial` file, moved aside at the end
    std::string line;       // the log line of the completed reading, without its end
    std::string failed_line;  // the line when the file no longer is that reading
};

intent_journal::Intent intent_of(const Trail &trail) {
    intent_journal::Intent intent{kTrailKind, {}};
    intent.set("arquivo", trail.file);
    intent.set("temporario", trail.temporary);
    intent.set("sha256", trail.sha256);
    intent.set("bytes", std::to_string(trail.bytes));
    intent.set("fim", std::to_string(static_cast<long long>(trail.ended)));
    intent.set("copia", trail.checksum_and_copy ? "1" : "0");
    intent.set("parcial", trail.partial);
    intent.set("linha", trail.line);
    intent.set("falha", trail.failed_line);
    return intent;
}

// The trail a journal describes; nullopt when a field is missing or wrong.
std::optional<Trail> trail_of(const intent_journal::Intent &intent) {
    for (const char *key : {"arquivo", "temporario", "sha256", "bytes", "fim", "copia", "parcial", "linha", "falha"})
        if (!intent.find(key)) return std::nullopt;
    Trail trail;
    trail.file = intent.value("arquivo");
    trail.temporary = intent.value("temporario");
    trail.sha256 = intent.value("sha256");
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::optional<std::int64_t> bytes = posix_io::parse_whole_number<std::int64_t>(intent.value("bytes"), 0, most);
    const std::optional<std::int64_t> ended = posix_io::parse_whole_number<std::int64_t>(intent.value("fim"), 0, most);
    if (!bytes || !ended) return std::nullopt;
    trail.bytes = static_cast<std::size_t>(*bytes);
    trail.ended = static_cast<std::time_t>(*ended);
    trail.checksum_and_copy = intent.value("copia") == "1";
    trail.partial = intent.value("parcial");
    trail.line = intent.value("linha");
    trail.failed_line = intent.value("falha");
    if (trail.file.empty() || trail.sha256.size() != 64 || trail.line.empty() ||
        trail.file.find("..") != std::string::npos || trail.file[0] == '/')
        return std::nullopt;
    return trail;
}

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The trail after the commit: checksum file, history copy, log line, the
// stale `_parcial` moved aside. A run finishing a killed one's journal skips
// what is already there (the copy, the line).
void write_trail(const Trail &journal, bool finishing, AuditReport &report) {
    report.sha256 = journal.sha256;
    const std::tm local = local_time_at(journal.ended);
    if (journal.checksum_and_copy) {
        if (const int error = write_checksum_file(journal.file, journal.sha256); error != 0)
            report.warnings.push_back("o arquivo " + journal.file + ".sha256 nao foi gravado: " + file_error_text(error));
        if (finishing)
            report.history_copy = find_history_copy(journal.file, local, journal.sha256, static_cast<off_t>(journal.bytes));
        if (report.history_copy.empty()) {
            CopyResult copied = copy_to_history(journal.file, local);
            report.history_copy = copied.history_copy;
            if (copied.read_error != 0) {
                report.warnings.push_back("o arquivo " + journal.file + " nao pode ser lido para a copia em " +
                                          kHistoryDirectory + "/: " + file_error_text(copied.read_error));
            } else if (copied.history_copy.empty()) {
                report.warnings.push_back(with_directory_error(
                    std::string("a copia em ") + kHistoryDirectory + "/ nao foi gravada", copied.copy_error));
            } else if (copied.sha256 != journal.sha256) {
                report.warnings.push_back("o arquivo " + journal.file + " mudou enquanto era copiado para " +
                                          kHistoryDirectory + "/");
            }
        }
    }
    if (!finishing || !log_has_line(journal.line)) {
        if (const int error = append_to_log(journal.line + "\n"); error != 0)
            report.warnings.push_back(std::string("a linha de ") + kCaptureLog + " nao foi gravada: " +
                                      file_error_text(error));
    }
    if (!journal.partial.empty()) move_partial_aside(journal.partial, report.warnings);
}

std::string journal_name() { return "trilha-" + std::to_string(::getpid()) + kJournalSuffix; }

}  // namespace

CommitReport commit_reading(ReadingFile &file, const CaptureAudit &capture, std::time_t ended) {
    CommitReport result;
    atomic_file::WorkFolder work;
    if (!work.open("", true)) {
        result.error = errno;
        file.discard();
        return result;
    }
    // One trail at a time in a directory: another run finishing journals
    // waits for this one, and this one for it. A file system without locks
    // loses only that guard.
    (void)work.hold_directory();
    Trail journal;
    journal.file = capture.file;
    journal.temporary = file.temporary_name();
    journal.sha256 = file.sha256();
    journal.bytes = capture.text_bytes;
    journal.ended = ended;
    journal.checksum_and_copy = capture.checksum_and_copy;
    journal.partial = capture.partial_file;
    const std::tm local = local_time_at(ended);
    journal.line = capture_log_line(capture, local, local.tm_gmtoff, journal.sha256);
    journal.line.pop_back();
    CaptureAudit failed = capture;
    failed.outcome = "trilha_interrompida";
    journal.failed_line = capture_log_line(failed, local, local.tm_gmtoff, journal.sha256);
    journal.failed_line.pop_back();
    if (journal.sha256.empty()) {
        result.error = ENOMEM;
        file.discard();
        return result;
    }
    const intent_journal::Journal intent(work, journal_name());
    if (const int error = intent.write(intent_of(journal)); error != 0) {
        result.error = error;
        file.discard();
        return result;
    }
    if (!file.commit()) {
        // Nothing happened: the journal goes, the old reading stays.
        result.error = file.error();
        intent.remove();
        return result;
    }
    result.committed = true;
    write_trail(journal, false, result.audit);
    intent.remove();
    return result;
}

namespace {

bool is_reading_name(const std::string &name) {
    for (const char *reading : {"leituramf.txt", "leituramfd.txt", "leiturax.txt", "leiturap.txt"})
        if (name == reading) return true;
    return false;
}

// A journal the recovery could not take is left for a person to look at.
std::string journal_left_as_found(const std::string &path) {
    return "o diario " + path + " nao pode ser usado e ficou como estava";
}

// A journal left by a killed run: commit its temporary if the rename never
// happened, then the rest of the trail. A file that is no longer the
// journal's reading gets no checksum; its log line says so.
void finish_journal(const Trail &journal, std::vector<std::string> &warnings) {
    atomic_file::WorkFolder readings;
    if (readings.open(directory_of(journal.file))) {
        for (atomic_file::Leftover &leftover : readings.leftovers()) {
            if (leftover.temporary != journal.temporary) continue;
            int error = 0;
            const std::optional<std::string> sha256 = descriptor_sha256(leftover.file.get(), error);
            if (sha256 == journal.sha256 && readings.commit(leftover, base_of(journal.file)) != 0)
                warnings.push_back("a leitura " + journal.file + " interrompida nao pode ser gravada: " +
                                   file_error_text(errno));
        }
    }
    int error = 0;
    if (file_sha256("", journal.file, error).value_or("") != journal.sha256) {
        if (!log_has_line(journal.failed_line)) append_to_log(journal.failed_line + "\n");
        warnings.push_back("a trilha de " + journal.file + " foi interrompida e o arquivo nao e mais a leitura " +
                           "gravada; " + journal.file + ".sha256 nao foi alterado");
        return;
    }
    AuditReport report;
    write_trail(journal, true, report);
    warnings.insert(warnings.end(), report.warnings.begin(), report.warnings.end());
}

}  // namespace

std::vector<std::string> finish_interrupted_work() {
    std::vector<std::string> warnings;
    // A detection's update of QVCOM.ini and ports.ini first: what the
    // library itself would finish before reading them.
    if (finish_pending_update() == intent_journal::Recovered::damaged)
        warnings.push_back(journal_left_as_found(kDetectionJournal));
    atomic_file::WorkFolder work;
    if (!work.open("")) return warnings;  // nothing was left
    (void)work.hold_directory();
    for (const std::string &name : work.records(kJournalSuffix)) {
        const intent_journal::Journal journal(work, name);
        const auto finish = [&](const intent_journal::Intent &intent) {
            const std::optional<Trail> trail = trail_of(intent);
            if (!trail) return intent_journal::Outcome::kept;
            finish_journal(*trail, warnings);
            return intent_journal::Outcome::finished;
        };
        const intent_journal::Recovered recovered = intent_journal::recover(journal, kTrailKind, finish);
        if (recovered == intent_journal::Recovered::damaged || recovered == intent_journal::Recovered::kept)
            warnings.push_back(journal_left_as_found(journal.path()));
    }
    // Temporaries of killed runs: a reading's text is kept as its kind's
    // `_parcial` file (copied to historico/ first); the rest is dropped.
    for (atomic_file::Leftover &leftover : work.leftovers()) {
        if (!is_reading_name(leftover.final_name) || leftover.size == 0) {
            work.remove(leftover);
            continue;
        }
        const std::string partial = partial_name_of(leftover.final_name);
        // Its line first, as for a part's text (the command is not known here).
        CaptureAudit audit;
        audit.outcome = "interrompida";
        audit.text_bytes = static_cast<std::size_t>(leftover.size);
        audit.file = partial;
        record_capture_once(audit, leftover.modified, warnings);
        AuditReport copied;
        CopyResult copy = copy_into_history(leftover.file.get(), partial, local_time_at(leftover.modified));
        if (copy.history_copy.empty()) {
            warnings.push_back(with_directory_error("a copia do texto interrompido de " + leftover.final_name + " em " +
                                                        kHistoryDirectory + "/ nao foi gravada",
                                                    copy.read_error != 0 ? copy.read_error : copy.copy_error));
        }
        move_partial_aside(partial, warnings);
        if (work.commit(leftover, partial) != 0)
            warnings.push_back("o texto interrompido de " + leftover.final_name + " nao pode ser gravado em " + partial +
                               ": " + file_error_text(errno));
    }
    atomic_file::WorkFolder history;
    if (history.open(kHistoryDirectory))
        for (atomic_file::Leftover &leftover : history.leftovers()) history.remove(leftover);
    return warnings;
}

#include "core/parts_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <sstream>

#include "atomic_file.h"
#include "intent_journal.h"
#include "core/audit.h"
#include "core/calendar_date.h"
#include "core/parts_plan.h"
#include "posix_io.h"
#include "core/reading_file.h"
#include "core/sha256.h"

namespace {

using atomic_file::sync_directory;

// Writes a small file whole or not at all. 0 or errno.
int replace_file(const std::string &path, const std::string &content) { return atomic_file::replace("", path, content); }

bool is_hex64(const std::string &text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string stamp(std::time_t now) { return time_text(local_time_at(now), kFileTimeFormat); }

// The first name of stem, stem_002, ... free for a part set aside and for
// its ".sha256" beside it.
std::optional<std::string> set_aside_name(const std::string &stem, int &error) {
    return atomic_file::take_numbered_name(
        stem, "",
        [](const std::string &name) {
            struct stat status {};
            return ::lstat(name.c_str(), &status) < 0 && ::lstat((name + ".sha256").c_str(), &status) < 0 ? 0 : EEXIST;
        },
        error);
}

// True when the file is missing, empty or ends with a line end.
bool ends_with_line_end(const std::string &path) {
    const posix_io::UniqueFd fd(
        posix_io::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) < 0 || status.st_size == 0) return true;
    char last = '\n';
    return ::pread(fd.get(), &last, 1, status.st_size - 1) != 1 || last == '\n';
}

}  // namespace

std::string parts_folder_name(const std::string &reading_file) {
    const std::size_t dot = reading_file.rfind('.');
    return reading_file.substr(0, dot) + ".partes";
}

std::vector<std::pair<std::string, std::string>> read_sums(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> sums;
    std::istringstream in(posix_io::read_small_file(path, kJobFileLimit).text);
    std::string line;
    while (std::getline(in, line)) {
        // "<64 hex>  <name>"; a line torn by a stop is not one.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) continue;
        const std::string hex = line.substr(0, 64), name = line.substr(66);
        if (!is_hex64(hex) || name.empty() || name.find('/') != std::string::npos) continue;
        std::erase_if(sums, [&](const auto &entry) { return entry.first == name; });
        sums.emplace_back(name, hex);
    }
    return sums;
}

namespace {

// The printer's line in TRABALHO: "ECF fab=<serial> porta=<M:m> dispositivo=<path>".
constexpr char kPrinterLine[] = "ECF ";

std::string printer_line(const JobPrinter &printer) {
    return kPrinterLine + ("fab=" + printer.serial + " porta=" + printer.port + " dispositivo=" + printer.device) + "\n";
}

JobPrinter parse_printer_line(const std::string &line) {
    JobPrinter printer;
    const std::size_t fab = line.find("fab="), port = line.find(" porta="), device = line.find(" dispositivo=");
    if (!line.starts_with(kPrinterLine) || fab == std::string::npos || port == std::string::npos ||
        device == std::string::npos || !(fab < port && port < device))
        return printer;
    printer.serial = line.substr(fab + 4, port - fab - 4);
    printer.port = line.substr(port + 7, device - port - 7);
    printer.device = line.substr(device + 13);
    return printer;
}

bool serial_character(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string describe_printer(const JobPrinter &printer) {
    std::string text = "ECF";
    text += printer.serial.empty() ? " sem numero de fabricacao conhecido" : " de numero de fabricacao " + printer.serial;
    if (!printer.device.empty()) text += " (porta " + printer.device + ")";
    return text;
}

bool same_printer(const JobPrinter &recorded, const JobPrinter &current) {
    if (!recorded.serial.empty() && !current.serial.empty()) return recorded.serial == current.serial;
    if (recorded.port.empty()) return true;
    return recorded.port == current.port;
}

JobPrinter learned(const JobPrinter &recorded, const JobPrinter &current) {
    JobPrinter printer = recorded;
    if (printer.serial.empty()) printer.serial = current.serial;
    if (printer.port.empty()) {
        printer.port = current.port;
        printer.device = current.device;
    }
    return printer;
}

std::string printer_serial(int text) {
    // Line by line from the start; only a line's beginning can hold the mark.
    constexpr std::string_view kMark = "FAB:";
    std::string line;
    bool long_line = false;
    auto serial_in = [&]() -> std::string {
        const std::size_t start = line.find_first_not_of(" \t");
        if (long_line || start == std::string::npos || line.compare(start, kMark.size(), kMark) != 0) return "";
        const std::size_t from = std::min(line.size(), line.find_first_not_of(' ', start + kMark.size()));
        std::size_t end = from;
        while (end < line.size() && serial_character(line[end])) ++end;
        return line.substr(from, end - from);
    };
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = posix_io::retry_on_eintr([&] { return ::pread(text, buffer, sizeof buffer, at); });
        if (n <= 0) return serial_in();  // the last line may have no line end
        at += n;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                if (line.size() < 96) line += c;
                else long_line = true;
                continue;
            }
            if (std::string serial = serial_in(); !serial.empty()) return serial;
            line.clear();
            long_line = false;
        }
    }
}

PartsFolder::Held PartsFolder::hold(bool create, int &error) {
    // Never many rounds: each one follows a holder that moved the folder away.
    for (int round = 0; round < 16; ++round) {
        if (create) {
            if (::mkdir(path_.c_str(), 0777) == 0) sync_directory(".");
            else if (errno != EEXIST) {
                error = errno;
                return Held::failed;
            }
        }
        posix_io::UniqueFd folder(posix_io::retry_on_eintr(
            [&] { return ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
        if (!folder.valid()) {
            if (errno == ENOENT && !create) return Held::absent;
            if (errno == ENOENT) continue;
            error = errno == ELOOP ? ENOTDIR : errno;
            return Held::failed;
        }
        // A file system without locks loses only this guard.
        if (posix_io::retry_on_eintr([&] { return ::flock(folder.get(), LOCK_EX | LOCK_NB); }) < 0 &&
            errno == EWOULDBLOCK)
            return Held::in_use;
        struct stat held {}, named {};
        if (::fstat(folder.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            lock_ = std::move(folder);
            return Held::held;
        }
    }
    error = EAGAIN;
    return Held::failed;
}

int PartsFolder::record_printer(const JobPrinter &printer) {
    if (const int error = replace_file(file(kPartsJob), job_text_ + printer_line(printer)); error != 0) return error;
    printer_ = printer;
    return 0;
}

int PartsFolder::note_abandoned(std::time_t now, const std::string &job) {
    return replace_file(file(kPartsAbandoned), "Trabalho abandonado pelo operador (--abandonar) em " +
                                                   time_text(local_time_at(now), "%Y-%m-%dT%H:%M:%S%z") +
                                                   ", antes de concluido: " + job + "\n");
}

void PartsFolder::keep_interrupted_texts(const std::string &held, const PartCommand &command_of) {
    // What killed runs left in the folder: the text of a part under way is
    // kept as that part's `_parcial` file (an earlier one set aside beside
    // it), as a reading's is, with its log line; a SHA256SUMS or COSTURA half
    // replaced is no file of the job and is dropped.
    atomic_file::WorkFolder work;
    if (!work.open(path_)) return;
    for (atomic_file::Leftover &leftover : work.leftovers()) {
        const std::string &name = leftover.final_name;
        if (leftover.size == 0 || !name.ends_with(".txt") || name.find('/') != std::string::npos) {
            work.remove(leftover);
            continue;
        }
        const std::string partial = name.substr(0, name.size() - 4) + "_parcial.txt";
        // The line first, dated when the killed run last wrote the text: a
        // run killed again before the text took its name writes the same
        // line, found in the log and not repeated.
        CaptureAudit audit;
        audit.command = command_of ? command_of(held, name) : held;
        audit.outcome = "interrompida";
        audit.text_bytes = static_cast<std::size_t>(leftover.size);
        audit.file = file(partial);
        audit.checksum_and_copy = false;
        std::vector<std::string> ignored;  // a text whose line or old text cannot be written stays kept
        record_capture_once(audit, leftover.modified, ignored);
        keep_earlier_partial_beside(file(partial), ignored);
        work.commit(leftover, partial);
    }
}

PartsFolder::Opened PartsFolder::open(const std::string &arguments, const std::string &typed, std::string &held,
                                      int &error, const PartCommand &command_of) {
    const std::string job_text = arguments + "\n" + typed + "\n";
    const posix_io::SmallFile recorded = posix_io::read_small_file(file(kPartsJob), kJobFileLimit, posix_io::Links::refuse);
    if (!recorded) {
        // Stopped between the folder and its job file: nothing was asked yet.
        struct stat sums {};
        if (recorded.error == ENOENT && ::lstat(file(kPartsSums).c_str(), &sums) < 0) {
            keep_interrupted_texts(arguments, command_of);
            if ((error = replace_file(file(kPartsJob), job_text)) != 0) return Opened::failed;
            held = arguments;
            job_text_ = job_text;
            return Opened::created;
        }
        error = recorded.error;
        return Opened::failed;
    }
    std::istringstream lines(recorded.text);
    std::string canonical, typed_then;
    std::string printer;
    std::getline(lines, canonical);
    std::getline(lines, typed_then);
    std::getline(lines, printer);
    held = canonical;
    job_text_ = canonical + "\n" + typed_then + "\n";
    printer_ = parse_printer_line(printer);
    keep_interrupted_texts(held, command_of);
    return canonical == arguments || typed_then == typed ? Opened::resumed : Opened::other_job;
}

PartsFolder::Check PartsFolder::check(const std::vector<std::string> &names, std::time_t now) {
    Check result;
    const std::set<std::string> planned(names.begin(), names.end());
    bool rewrite = false;
    std::string kept;
    for (const auto &[name, hex] : read_sums(file(kPartsSums))) {
        int error = 0;
        const std::optional<std::string> actual = file_sha256("", file(name), error);
        if (actual && *actual == hex) {
            if (planned.count(name)) result.committed.insert(name);
            kept += checksum_line(hex, name);
            continue;
        }
        rewrite = true;
        if (!actual && error == ENOENT) {
            result.problems.push_back("a parte " + file(name) + " listada em " + kPartsSums +
                                      " nao existe; sera pedida de novo");
            continue;
        }
        // Its line goes with it, written beside the name it is to take before
        // it moves: a stop at any point leaves the line in SHA256SUMS or there.
        int move_error = 0;
        const std::optional<std::string> free = set_aside_name(file(name) + ".invalido-" + stamp(now), move_error);
        const std::string aside = free.value_or("");
        const std::string old_line = checksum_line(hex, name);
        if (free) move_error = replace_file(aside + ".sha256", old_line);
        std::optional<std::string> moved;
        if (free && move_error == 0) moved = atomic_file::move_to_free_name(file(name), aside, "", move_error);
        if (moved) {
            result.moved.push_back(file(name) + " -> " + *moved);
            // Another name only if one was taken meanwhile: the line follows the part there.
            if (*moved != aside && replace_file(*moved + ".sha256", old_line) != 0)
                result.problems.push_back("a linha de " + file(name) + " em " + kPartsSums + " ficou em " + aside +
                                          ".sha256");
        } else {
            // It stays listed: a part that cannot be moved aside is not asked again over it.
            result.problems.push_back("a parte " + file(name) + " nao confere com " + kPartsSums +
                                      " e nao pode ser guardada de lado (" + std::to_string(move_error) + ")");
            kept += checksum_line(hex, name);
        }
    }
    if (rewrite) {
        if (const int error = replace_file(file(kPartsSums), kept); error != 0)
            result.problems.push_back(std::string(kPartsSums) + " nao pode ser regravado (" + std::to_string(error) + ")");
    }
    // A part renamed into place just before a stop, its line not yet written.
    for (const std::string &name : names) {
        if (result.committed.count(name)) continue;
        struct stat status {};
        if (::lstat(file(name).c_str(), &status) < 0 || !S_ISREG(status.st_mode)) continue;
        int error = 0;
        const std::optional<std::string> sha256 = file_sha256("", file(name), error);
        if (!sha256 || record(name, *sha256) != 0) continue;
        result.committed.insert(name);
        result.taken_in.push_back(file(name));
    }
    return result;
}

int PartsFolder::record(const std::string &name, const std::string &sha256) {
    // A line torn by a stop gets its end first, so the new line stands alone.
    std::string line = checksum_line(sha256, name);
    if (!ends_with_line_end(file(kPartsSums))) line.insert(0, "\n");
    return append_line(file(kPartsSums), line);
}

int PartsFolder::record_time(const std::string &name, std::chrono::milliseconds took, const std::string &outcome) {
    const posix_io::SmallFile times = posix_io::read_small_file(file(kPartsTimes), kJobFileLimit, posix_io::Links::refuse);
    if (!times && times.error != ENOENT) return times.error;
    std::string content = times.text;
    if (!content.empty() && content.back() != '\n') content += '\n';
    return replace_file(file(kPartsTimes), content + std::to_string(took.count()) + " " + name + " " + outcome + "\n");
}

std::chrono::milliseconds PartsFolder::recorded_time() const {
    std::chrono::milliseconds total{0};
    std::istringstream in(posix_io::read_small_file(file(kPartsTimes), kJobFileLimit).text);
    std::string line;
    while (std::getline(in, line)) {
        // Anything else is no line of this file and counts for nothing.
        if (const std::optional<int> milliseconds =
                posix_io::parse_whole_number(std::string_view(line).substr(0, line.find(' ')), 0, INT_MAX))
            total += std::chrono::milliseconds(*milliseconds);
    }
    return total;
}

namespace {

// The inode the name leads to now; 0 when there is none.
unsigned long long inode_of(const std::string &path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? static_cast<unsigned long long>(status.st_ino) : 0;
}

}  // namespace

namespace {

constexpr char kStitchKind[] = "costura";

intent_journal::Journal stitch_journal(const std::string &folder) { return intent_journal::Journal(folder, kPartsStitch); }

}  // namespace

int PartsFolder::note_stitch(const std::string &reading_file, const std::string &sha256) {
    intent_journal::Intent note{kStitchKind, {}};
    note.set("sha256", sha256);
    note.set("arquivo", reading_file);
    note.set("antes", std::to_string(inode_of(reading_file)));
    return stitch_journal(path_).write(note);
}

std::optional<std::size_t> PartsFolder::stitched_earlier(const std::string &reading_file) const {
    std::optional<std::size_t> stitched;
    // The note stays when the commit was made: it leaves with the folder,
    // the job's last step. Otherwise the stitch is made again, noted anew.
    const auto settle = [&](const intent_journal::Intent &note) {
        if (note.value("arquivo") != reading_file) return intent_journal::Outcome::kept;
        // Still the file the stitch was to replace: the commit never happened.
        if (std::to_string(inode_of(reading_file)) == note.value("antes")) return intent_journal::Outcome::undone;
        int error = 0;
        std::size_t bytes = 0;
        const std::optional<std::string> now = file_sha256("", reading_file, error, [&](std::string_view chunk) {
            bytes += chunk.size();
            return true;
        });
        if (!now || *now != note.value("sha256")) return intent_journal::Outcome::undone;
        stitched = bytes;
        return intent_journal::Outcome::kept;
    };
    intent_journal::recover(stitch_journal(path_), kStitchKind, settle);
    return stitched;
}

std::optional<std::string> PartsFolder::move_to_history(std::time_t now, int &error) {
    if (::mkdir(kHistoryDirectory, 0777) < 0 && errno != EEXIST) {
        error = errno;
        return std::nullopt;
    }
    // "historico/20261213-111924-leituramf.partes", then "..._002.partes": the
    // folders of one second sort in the order they moved, as the copies do.
    const std::size_t dot = path_.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : path_.substr(dot);
    const std::string stem = std::string(kHistoryDirectory) + "/" + stamp(now) + "-" + path_.substr(0, path_.size() - extension.size());
    return atomic_file::move_to_free_name(path_, stem, extension, error);
}

std::optional<std::size_t> stitch_parts(const PartsFolder &folder, const std::vector<std::string> &names,
                                        const std::vector<std::string> &sums, ReadingFile &out, int &error,
                                        std::string &bad_part) {
    if (!out.is_open()) {
        error = out.error();
        return std::nullopt;
    }
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < names.size(); ++k) {
        // Hashed as it is copied: what goes into the reading is what was checked.
        bool written = true;
        const std::optional<std::string> sha256 =
            file_sha256("", folder.file(names[k]), error, [&](std::string_view chunk) {
                bytes += chunk.size();
                return written = out.write(chunk);
            });
        if (!written) {
            error = out.error();
            return std::nullopt;
        }
        if (!sha256) return std::nullopt;
        if (*sha256 != sums[k]) {
            bad_part = folder.file(names[k]);
            return std::nullopt;
        }
    }
    return bytes;
}

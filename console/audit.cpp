#include "audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "atomic_file.h"
#include "messages.h"
#include "posix_io.h"
#include "sha256.h"

namespace {

using posix_io::retry_on_eintr;
using posix_io::UniqueFd;

// Two copies in one second (a quick X reading run twice) get a number;
// past this many the copy is given up rather than loop without end.
constexpr int kHistoryAttempts = 999;

std::string two_digits(int value) {
    char text[8];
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

CopyResult copy_to_history(const std::string &reading_name, const std::tm &local) {
    CopyResult result;
    UniqueFd source(retry_on_eintr([&] { return ::open(reading_name.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!source) {
        result.read_error = errno;
        return result;
    }
    // The copy gets the reading's own permissions.
    struct stat source_status {};
    if (::fstat(source.get(), &source_status) < 0) source_status.st_mode = 0644;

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
    std::optional<std::string> sha256 = descriptor_sha256(source.get(), result.read_error, to_copy);
    if (!sha256) return result;
    result.sha256 = std::move(*sha256);
    if (!copy) return result;
    for (int attempt = 1; attempt <= kHistoryAttempts; ++attempt) {
        const std::string name = history_name(reading_name, local, attempt);
        if (copy->commit_new(name)) {
            result.history_copy = std::string(kHistoryDirectory) + "/" + name;
            return result;
        }
        if (copy->error() != EEXIST) break;
    }
    result.copy_error = copy->error();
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
    UniqueFd log(retry_on_eintr([&] {
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    }));
    if (!log) return errno;
    const ssize_t n = retry_on_eintr([&] { return ::write(log.get(), line.data(), line.size()); });
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) != line.size()) return ENOSPC;
    if (retry_on_eintr([&] { return ::fsync(log.get()); }) < 0) return errno;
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

std::string history_name(const std::string &reading_name, const std::tm &local, int attempt) {
    std::string name = std::to_string(local.tm_year + 1900) + two_digits(local.tm_mon + 1) +
                       two_digits(local.tm_mday) + "-" + two_digits(local.tm_hour) + two_digits(local.tm_min) +
                       two_digits(local.tm_sec) + "-" + reading_name;
    if (attempt > 1) {
        const std::size_t dot = name.rfind('.');
        const std::string suffix = "-" + std::to_string(attempt);
        if (dot == std::string::npos || dot < name.size() - reading_name.size()) {
            name += suffix;
        } else {
            name.insert(dot, suffix);
        }
    }
    return name;
}

std::string capture_log_line(const CaptureAudit &capture, const std::tm &local, long utc_offset_seconds,
                             const std::string &sha256) {
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    const char sign = utc_offset_seconds < 0 ? '-' : '+';
    const long offset_minutes = (utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds) / 60;
    const long milliseconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(capture.duration).count());
    char duration[32];
    std::snprintf(duration, sizeof duration, "%ld.%03lds", milliseconds / 1000, milliseconds % 1000);
    return std::string(when) + sign + two_digits(static_cast<int>(offset_minutes / 60)) + ":" +
           two_digits(static_cast<int>(offset_minutes % 60)) + " comando=" + quoted(capture.command) +
           " resultado=" + capture.outcome + " bytes=" + std::to_string(capture.text_bytes) +
           " duracao=" + duration + " arquivo=" + (capture.file.empty() ? "-" : quoted(capture.file)) +
           " sha256=" + (sha256.empty() ? "-" : sha256) + "\n";
}

AuditReport record_capture(const CaptureAudit &capture, std::time_t ended) {
    AuditReport report;
    std::tm local{};
    localtime_r(&ended, &local);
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
    if (const int error = append_to_log(capture_log_line(capture, local, local.tm_gmtoff, report.sha256));
        error != 0) {
        report.warnings.push_back(std::string("a linha de ") + kCaptureLog + " nao foi gravada: " +
                                  file_error_text(error));
    }
    return report;
}

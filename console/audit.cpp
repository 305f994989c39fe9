#include "audit.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "console_io.h"
#include "messages.h"
#include "reading_file.h"

namespace {

// Two copies in one second (a quick X reading run twice) get "-2", "-3", ...;
// past this many the copy is given up rather than loop without end.
constexpr int kHistoryAttempts = 1000;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// An incremental SHA-256. libcrypto fails only without memory; the digest
// is then empty and the caller reports it.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    }
    void update(const void *data, std::size_t size) {
        ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, size) == 1;
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) return "";
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text.push_back(kDigits[digest[i] >> 4]);
            text.push_back(kDigits[digest[i] & 0x0f]);
        }
        return text;
    }

private:
    DigestContext context_;
    bool ok_ = false;
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes and reports the close's own error (a delayed write error on
    // some file systems).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0 || errno == EINTR;
    }

private:
    int fd_;
};

bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = retry_on_eintr([&] { return ::write(fd, data, size); });
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sync(int fd) { return retry_on_eintr([&] { return ::fsync(fd); }) == 0; }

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
    Descriptor source(retry_on_eintr([&] { return ::open(reading_name.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (source.get() < 0) {
        result.read_error = errno;
        return result;
    }
    // The copy gets the reading's own permissions.
    struct stat source_status {};
    if (::fstat(source.get(), &source_status) < 0) source_status.st_mode = 0644;

    Descriptor directory;
    Descriptor copy;
    std::string temporary;
    if (::mkdir(kHistoryDirectory, 0777) < 0 && errno != EEXIST) {
        result.copy_error = errno;
    } else {
        directory.reset(::open(kHistoryDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.get() < 0) {
            result.copy_error = errno;
        } else {
            // Hidden while it is being written: the named copies in the
            // directory are always whole.
            int fd = -1;
            for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
                std::string name = ".copia-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
                fd = retry_on_eintr([&] {
                    return ::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                    source_status.st_mode & 0666);
                });
                if (fd >= 0) temporary = name;
                else if (errno != EEXIST) break;
            }
            if (fd < 0) result.copy_error = errno;
            copy.reset(fd);
        }
    }

    Sha256 hash;
    char buffer[65536];
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return ::read(source.get(), buffer, sizeof buffer); });
        if (n < 0) {
            result.read_error = errno;
            break;
        }
        if (n == 0) break;
        hash.update(buffer, static_cast<std::size_t>(n));
        if (copy.get() >= 0 && !write_all(copy.get(), buffer, static_cast<std::size_t>(n))) {
            result.copy_error = errno;
            copy.reset();
        }
    }
    if (result.read_error == 0) {
        result.sha256 = hash.hex();
        if (result.sha256.empty()) result.read_error = ENOMEM;
    }
    if (copy.get() >= 0 && result.read_error == 0) {
        if (!sync(copy.get()) || !copy.close()) {
            result.copy_error = errno;
        } else {
            // renameat2 with RENAME_NOREPLACE never replaces an earlier copy;
            // where the file system cannot do that, link() gives the same
            // guarantee.
            for (int attempt = 1; attempt <= kHistoryAttempts; ++attempt) {
                const std::string name = history_name(reading_name, local, attempt);
                int moved = ::renameat2(directory.get(), temporary.c_str(), directory.get(), name.c_str(),
                                        RENAME_NOREPLACE);
                if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
                    moved = ::linkat(directory.get(), temporary.c_str(), directory.get(), name.c_str(), 0);
                    if (moved == 0) ::unlinkat(directory.get(), temporary.c_str(), 0);
                }
                if (moved == 0) {
                    temporary.clear();
                    result.history_copy = std::string(kHistoryDirectory) + "/" + name;
                    sync(directory.get());
                    break;
                }
                if (errno != EEXIST) {
                    result.copy_error = errno;
                    break;
                }
                if (attempt == kHistoryAttempts) result.copy_error = EEXIST;
            }
        }
    }
    if (!temporary.empty()) ::unlinkat(directory.get(), temporary.c_str(), 0);
    return result;
}

// Writes "<file>.sha256" as the reading file itself is written: a temporary
// file renamed over the name, so a checksum file is always whole. 0 or errno.
int write_checksum_file(const std::string &reading_name, const std::string &sha256) {
    ReadingFile file(reading_name + ".sha256");
    if (!file.is_open()) return file.error();
    if (!file.write(checksum_line(sha256, reading_name)) || !file.commit()) return file.error();
    return 0;
}

// One line, one write, O_APPEND: lines of two programs writing at once never
// mix. Synced, since the log is the evidence when something went wrong.
int append_to_log(const std::string &line) { return append_line(kCaptureLog, line); }

}  // namespace

int append_line(const std::string &path, const std::string &line) {
    Descriptor log(retry_on_eintr([&] {
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    }));
    if (log.get() < 0) return errno;
    const ssize_t n = retry_on_eintr([&] { return ::write(log.get(), line.data(), line.size()); });
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) != line.size()) return ENOSPC;
    if (!sync(log.get())) return errno;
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

std::string sha256_hex(const std::string &bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.hex();
}

std::optional<std::string> file_sha256(const std::string &path, int &error) {
    error = 0;
    Descriptor file(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (file.get() < 0) {
        error = errno;
        return std::nullopt;
    }
    Sha256 hash;
    char buffer[65536];
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return ::read(file.get(), buffer, sizeof buffer); });
        if (n < 0) {
            error = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        hash.update(buffer, static_cast<std::size_t>(n));
    }
    std::string hex = hash.hex();
    if (hex.empty()) {
        error = ENOMEM;
        return std::nullopt;
    }
    return hex;
}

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
        if (auto sha256 = file_sha256(capture.file, error)) report.sha256 = std::move(*sha256);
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

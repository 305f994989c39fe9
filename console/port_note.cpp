#include "port_note.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string_view>

#include "console_io.h"
#include "reading_file.h"

namespace {

constexpr char kDefaultDirectory[] = "/run/lock/tramelino";
// A note is one short line; anything longer is not one.
constexpr std::size_t kLongestNote = 256;
// Bounds of what a note may say: a note that would keep a run waiting for
// longer is damaged or planted.
constexpr std::int64_t kLongestSilenceMs = 24LL * 3600 * 1000;
constexpr std::int64_t kFutureSlackMs = 60 * 1000;

// Made on first use: a test program may set the directory while the
// statics of the program are still being made.
struct DirectoryOverride {
    std::mutex mutex;
    std::string directory;  // guarded by mutex; empty: the default
};
DirectoryOverride &directory_override() {
    static DirectoryOverride override;
    return override;
}

// The device path as one file name: "/" and anything but letters, digits,
// "." "_" "-" as %XX, so two paths never share a name.
std::string escaped(const std::string &device) {
    std::string name;
    for (unsigned char c : device) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (plain) {
            name.push_back(static_cast<char>(c));
        } else {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            name += code;
        }
    }
    return name;
}

std::string own_name(const std::string &device) { return escaped(device) + "@" + std::to_string(::geteuid()); }

// The directory, opened without following a link. Created (sticky, open to
// all, as /run/lock) when asked and missing. Refused when it is not a
// directory, or when a user other than root and us owns it without the
// sticky bit (that user could replace our notes).
int open_directory(bool create) {
    const std::string directory = port_note_directory();
    if (create && ::mkdir(directory.c_str(), 01777) == 0) {
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat made {};
        // The umask took bits away; the mode is set again on what we made.
        if (fd >= 0 && ::fstat(fd, &made) == 0 && made.st_uid == ::geteuid()) ::fchmod(fd, 01777);
        if (fd >= 0) ::close(fd);
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    const bool trusted = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) &&
                         (info.st_uid == 0 || info.st_uid == ::geteuid() || (info.st_mode & S_ISVTX) != 0);
    if (!trusted) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool parse_number(std::string_view text, std::int64_t &value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// A note of the directory, when it is one: a regular file owned by the
// user its name gives, short, read without following links.
std::optional<PortNote> read_note_file(int directory, const std::string &name, uid_t owner) {
    const int fd = retry_on_eintr(
        [&] { return ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) return std::nullopt;
    struct stat info {};
    char text[kLongestNote + 1] = {};
    ssize_t n = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == owner &&
        static_cast<std::size_t>(info.st_size) <= kLongestNote) {
        n = retry_on_eintr([&] { return ::read(fd, text, kLongestNote); });
    }
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string line(text, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return parse_port_note(line);
}

struct DirectoryNote {
    std::string name;
    uid_t owner;
    PortNote note;
};

// Every sound note for the device, of every user.
std::vector<DirectoryNote> notes_for(const std::string &device) {
    std::vector<DirectoryNote> found;
    const int directory = open_directory(false);
    if (directory < 0) return found;
    const std::string prefix = escaped(device) + "@";
    const int listed = ::dup(directory);
    DIR *listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (listing == nullptr && listed >= 0) ::close(listed);
    while (listing != nullptr) {
        const dirent *entry = ::readdir(listing);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        std::int64_t owner = 0;
        if (!parse_number(std::string_view(name).substr(prefix.size()), owner) || owner > 0xFFFFFFFELL) continue;
        if (auto note = read_note_file(directory, name, static_cast<uid_t>(owner)))
            found.push_back({name, static_cast<uid_t>(owner), *note});
    }
    if (listing != nullptr) ::closedir(listing);
    ::close(directory);
    return found;
}

}  // namespace

std::string port_note_directory() {
    DirectoryOverride &override = directory_override();
    std::lock_guard lock(override.mutex);
    return override.directory.empty() ? kDefaultDirectory : override.directory;
}

void set_port_note_directory(std::string directory) {
    DirectoryOverride &override = directory_override();
    std::lock_guard lock(override.mutex);
    override.directory = std::move(directory);
}

std::int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_port_note(const PortNote &note) {
    return "versao=1 escrita=" + std::to_string(note.written_ms) + " ultimo_byte=" + std::to_string(note.last_byte_ms) +
           " silencio=" + std::to_string(note.silence_ms) + " analisador=" + note.parser +
           " estado=" + (note.arriving ? "chegando" : "terminada") + "\n";
}

std::optional<PortNote> parse_port_note(const std::string &line) {
    std::istringstream words(line);
    std::string word;
    PortNote note;
    // Each key exactly once, in this order.
    static constexpr std::string_view kKeys[] = {"versao", "escrita", "ultimo_byte", "silencio", "analisador", "estado"};
    for (std::string_view key : kKeys) {
        if (!(words >> word)) return std::nullopt;
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos || std::string_view(word).substr(0, equals) != key) return std::nullopt;
        const std::string_view value = std::string_view(word).substr(equals + 1);
        if (key == "versao") {
            if (value != "1") return std::nullopt;
        } else if (key == "escrita") {
            if (!parse_number(value, note.written_ms)) return std::nullopt;
        } else if (key == "ultimo_byte") {
            if (!parse_number(value, note.last_byte_ms)) return std::nullopt;
        } else if (key == "silencio") {
            if (!parse_number(value, note.silence_ms) || note.silence_ms == 0 || note.silence_ms > kLongestSilenceMs)
                return std::nullopt;
        } else if (key == "analisador") {
            if (value.empty() || value.size() > 8) return std::nullopt;
            note.parser = std::string(value);
        } else if (value == "chegando" || value == "terminada") {
            note.arriving = value == "chegando";
        } else {
            return std::nullopt;
        }
    }
    if (words >> word) return std::nullopt;
    // The last byte cannot come after the note that tells of it.
    if (note.last_byte_ms > note.written_ms) return std::nullopt;
    return note;
}

bool write_port_note(const std::string &device, const PortNote &note) {
    if (device.empty()) return false;
    const int directory = open_directory(true);
    if (directory < 0) return false;
    ::close(directory);
    // A new file, created exclusively beside the note and renamed over it:
    // in the sticky directory the rename cannot replace another user's file.
    ReadingFile file(port_note_directory() + "/" + own_name(device));
    return file.write(format_port_note(note)) && file.commit();
}

void settle_port_note(const std::string &device) {
    if (device.empty()) return;
    const std::string own = own_name(device);
    bool others = false;
    bool own_there = false;
    for (const DirectoryNote &found : notes_for(device)) {
        if (found.name == own) own_there = true;
        else others = true;
    }
    if (others) {
        const std::int64_t now = wall_clock_ms();
        PortNote ended;
        ended.written_ms = now;
        ended.last_byte_ms = now;
        ended.silence_ms = 1;
        ended.arriving = false;
        write_port_note(device, ended);
    } else if (own_there) {
        ::unlink((port_note_directory() + "/" + own).c_str());
    }
}

std::optional<PortNote> read_port_note(const std::string &device) {
    if (device.empty()) return std::nullopt;
    const std::int64_t latest_believed = wall_clock_ms() + kFutureSlackMs;
    std::optional<PortNote> newest;
    for (const DirectoryNote &found : notes_for(device)) {
        if (found.note.written_ms > latest_believed) continue;
        if (!newest || found.note.written_ms > newest->written_ms) newest = found.note;
    }
    return newest;
}

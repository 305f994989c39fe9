#include "core/port_note.h"

#include <dirent.h>
#include <time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>
#include <string_view>

#include "atomic_file.h"
#include "core/output.h"
#include "core/waits.h"
#include "port_identity.h"
#include "posix_io.h"

namespace {

constexpr char kDefaultDirectory[] = "/run/lock/tramelino";
// A note is one short line; anything longer is not one.
constexpr std::size_t kLongestNote = 256;
// Bounds of what a note may say: a note that would keep a run waiting for
// longer is damaged or planted.
constexpr std::int64_t kLongestSilenceMs = 24LL * 3600 * 1000;
constexpr std::size_t kLongestBootIdentity = 64;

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

// The port's identity as the start of its notes' names ("188:0"); empty
// when the path leads to no port.
std::string key_of(const std::string &device) {
    if (device.empty()) return {};
    const std::optional<PortIdentity> identity = port_identity(device);
    if (!identity) return {};
    if (identity->device == 0) {
        errno = ENODEV;
        return {};
    }
    return identity->key();
}

std::string own_name(const std::string &key) { return key + "@" + std::to_string(::geteuid()); }

// The directory, opened without following a link. Created (sticky, open to
// all, as /run/lock) when asked and missing. Trusted only when it is a
// directory owned by root or by this user that nobody else can change
// (sticky when others may write in it): anyone else could remove or replace
// the notes in it. -1 with errno set otherwise (EPERM: not trusted).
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
    const bool owner_trusted = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) &&
                               (info.st_uid == 0 || info.st_uid == ::geteuid());
    const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!owner_trusted || (others_write && (info.st_mode & S_ISVTX) == 0)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// A note of the directory, when it is one: a regular file owned by the
// user its name gives, short, read without following links.
std::optional<PortNote> read_note_file(int directory, const std::string &name, uid_t owner) {
    posix_io::SmallFile note = posix_io::read_small_file(name, kLongestNote, posix_io::Links::refuse, directory);
    if (!note || note.owner != owner || note.text.empty()) return std::nullopt;
    std::string &line = note.text;
    if (line.back() == '\n') line.pop_back();
    return parse_port_note(line);
}

struct DirectoryNote {
    std::string name;
    uid_t owner;
    PortNote note;
};

// Every sound note for the port, of every user.
std::vector<DirectoryNote> notes_for(const std::string &key) {
    std::vector<DirectoryNote> found;
    if (key.empty()) return found;
    const int directory = open_directory(false);
    if (directory < 0) return found;
    const std::string prefix = key + "@";
    const int listed = ::dup(directory);
    DIR *listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (listing == nullptr && listed >= 0) ::close(listed);
    while (listing != nullptr) {
        const dirent *entry = ::readdir(listing);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        const std::optional<std::int64_t> owner =
            posix_io::parse_whole_number<std::int64_t>(std::string_view(name).substr(prefix.size()), 0, 0xFFFFFFFELL);
        if (!owner) continue;
        if (auto note = read_note_file(directory, name, static_cast<uid_t>(*owner)))
            found.push_back({name, static_cast<uid_t>(*owner), *note});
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

std::int64_t boot_clock_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const std::string &boot_identity() {
    static const std::string identity = [] {
        std::string text = posix_io::read_small_file("/proc/sys/kernel/random/boot_id", kLongestBootIdentity).text;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        // Without it, every note counts as of this boot: a restart empties
        // /run anyway.
        if (text.empty() || text.find_first_of(" =\t") != std::string::npos) text = "-";
        return text;
    }();
    return identity;
}

PortNote port_note_now() {
    PortNote note;
    note.boot = boot_identity();
    note.written_ms = boot_clock_ms();
    note.last_byte_ms = note.written_ms;
    return note;
}

std::string format_port_note(const PortNote &note) {
    return "versao=2 arranque=" + note.boot + " escrita=" + std::to_string(note.written_ms) +
           " ultimo_byte=" + std::to_string(note.last_byte_ms) + " silencio=" + std::to_string(note.silence_ms) +
           " analisador=" + note.parser + " estado=" + (note.arriving ? "chegando" : "terminada") + "\n";
}

std::optional<PortNote> parse_port_note(const std::string &line) {
    std::istringstream words(line);
    std::string word;
    PortNote note;
    // Each key exactly once, in this order.
    static constexpr std::string_view kKeys[] = {"versao",   "arranque",   "escrita", "ultimo_byte",
                                                 "silencio", "analisador", "estado"};
    for (std::string_view key : kKeys) {
        if (!(words >> word)) return std::nullopt;
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos || std::string_view(word).substr(0, equals) != key) return std::nullopt;
        const std::string_view value = std::string_view(word).substr(equals + 1);
        if (key == "versao") {
            if (value != "2") return std::nullopt;
        } else if (key == "arranque") {
            if (value.empty() || value.size() > kLongestBootIdentity) return std::nullopt;
            note.boot = std::string(value);
        } else if (key == "escrita" || key == "ultimo_byte" || key == "silencio") {
            // Milliseconds; a silence is never none, nor longer than a day.
            const bool silence = key == "silencio";
            const std::optional<std::int64_t> ms = posix_io::parse_whole_number<std::int64_t>(
                value, silence ? 1 : 0, silence ? kLongestSilenceMs : std::numeric_limits<std::int64_t>::max());
            if (!ms) return std::nullopt;
            (key == "escrita" ? note.written_ms : key == "ultimo_byte" ? note.last_byte_ms : note.silence_ms) = *ms;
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
    const std::string key = key_of(device);
    if (key.empty()) return false;  // errno from the identity
    const int directory = open_directory(true);
    if (directory < 0) return false;
    ::close(directory);
    // A new file, created exclusively in the notes directory itself (a
    // work folder there would be shared with every user), readable by all,
    // and renamed over the note: in the sticky directory the rename cannot
    // replace another user's file.
    atomic_file::Replacement file(port_note_directory(), own_name(key), atomic_file::Placement::beside);
    if (!file.is_open() || !file.force_mode(0644) || !file.write(format_port_note(note)) || !file.commit()) {
        errno = file.error();
        return false;
    }
    return true;
}

bool port_notes_usable(const std::string &device) {
    if (key_of(device).empty()) return false;
    const int directory = open_directory(true);
    if (directory < 0) return false;
    const bool writable = ::faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) == 0;
    const int error = errno;
    ::close(directory);
    errno = error;
    return writable;
}

void settle_port_note(const std::string &device) {
    const std::string key = key_of(device);
    if (key.empty()) return;
    const int directory = open_directory(false);
    if (directory < 0) return;
    ::unlinkat(directory, own_name(key).c_str(), 0);
    ::close(directory);
}

std::optional<PortNote> read_port_note(const std::string &device) {
    const std::string key = key_of(device);
    const std::int64_t now = boot_clock_ms();
    std::optional<PortNote> holding;  // the arriving note that ends last
    std::optional<PortNote> newest;
    const std::vector<DirectoryNote> found_notes = notes_for(key);
    // This user's own word that the wait was ended (the operator, the
    // command line's option): for this user, what was noted before it no
    // longer holds.
    std::int64_t ended_by_this_user = -1;
    for (const DirectoryNote &found : found_notes) {
        const PortNote &note = found.note;
        if (found.owner == ::geteuid() && !note.arriving && note.boot == boot_identity() && note.written_ms <= now)
            ended_by_this_user = note.written_ms;
    }
    for (const DirectoryNote &found : found_notes) {
        const PortNote &note = found.note;
        // Of another boot, or written after now: no note of this one.
        if (note.boot != boot_identity() || note.written_ms > now) continue;
        if (note.arriving && note.written_ms <= ended_by_this_user) continue;
        if (!newest || note.written_ms > newest->written_ms) newest = note;
        if (!note.arriving || note.last_byte_ms + note.silence_ms <= now) continue;
        if (!holding || note.last_byte_ms + note.silence_ms > holding->last_byte_ms + holding->silence_ms)
            holding = note;
    }
    return holding ? holding : newest;
}

#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <tuple>
#include <utility>

namespace atomic_file {

namespace {

using posix_io::retry_on_eintr;
using posix_io::UniqueFd;

constexpr int kNameAttempts = 100;
constexpr std::size_t kSuffixLength = 6;
constexpr char kSuffixLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRecordCapacity = 64 * 1024;

std::string random_suffix() {
    thread_local std::mt19937_64 random(std::random_device{}() ^ static_cast<unsigned long>(::getpid()));
    std::string suffix;
    for (std::size_t i = 0; i < kSuffixLength; ++i) suffix.push_back(kSuffixLetters[random() % (sizeof kSuffixLetters - 1)]);
    return suffix;
}

// "<final name>.<six letters or digits>": the only names the helper gives
// its temporaries, and so the only ones it ever takes for leftovers.
bool is_temporary_name(std::string_view name) {
    if (name.size() <= kSuffixLength + 1) return false;
    const std::size_t dot = name.size() - kSuffixLength - 1;
    if (name[dot] != '.') return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

UniqueFd open_directory(const std::string &directory) {
    const char *path = directory.empty() ? "." : directory.c_str();
    return UniqueFd(retry_on_eintr([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

// The work folder must be a real directory of this file system: a link
// planted under its name is refused (O_NOFOLLOW), never followed.
UniqueFd open_work_folder(int directory) {
    if (::mkdirat(directory, kWorkFolder, 0777) < 0 && errno != EEXIST) return {};
    return UniqueFd(retry_on_eintr(
        [&] { return ::openat(directory, kWorkFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// The work folder goes away when it holds nothing, so it shows only while
// work is under way or left by a killed run. Another run may be about to
// use it: its creation then fails with ENOENT and it makes the folder anew.
void remove_folder_if_empty(int directory) { (void)::unlinkat(directory, kWorkFolder, AT_REMOVEDIR); }

// Creates and locks a temporary for `name` in the folder. The folder's
// shared lock covers the moment between the creation and the temporary's
// own lock, in which a cleaning run (which holds the folder exclusively)
// could otherwise take a fresh temporary for a dead one.
// A file system without locks only loses that guard: the cleaning run then
// takes nothing (see leftovers()).
UniqueFd create_temporary(int folder, const std::string &name, std::string &temporary) {
    (void)retry_on_eintr([&] { return ::flock(folder, LOCK_SH); });
    UniqueFd file;
    int error = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && !file; ++attempt) {
        std::string candidate = name + "." + random_suffix();
        // O_EXCL refuses any existing entry, a dangling link included.
        file.reset(retry_on_eintr([&] {
            return ::openat(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }));
        if (file) {
            temporary = std::move(candidate);
            // Nobody else can hold a lock on a file this young.
            (void)::flock(file.get(), LOCK_EX | LOCK_NB);
        } else {
            error = errno;
            if (error != EEXIST) break;
        }
    }
    (void)::flock(folder, LOCK_UN);
    if (!file) errno = error;
    return file;
}

// The mode `name` in `directory` has when it is a regular file; `fallback`
// otherwise (nothing there, or a link that is replaced, not followed).
mode_t mode_to_keep(int directory, const std::string &name, mode_t fallback) {
    struct stat existing {};
    if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode))
        return existing.st_mode & 07777;
    return fallback;
}

bool give_mode(int file, mode_t mode) {
    struct stat current {};
    if (::fstat(file, &current) < 0) return false;
    return (current.st_mode & 07777) == mode || ::fchmod(file, mode) == 0;
}

int sync_file(int file) { return retry_on_eintr([&] { return ::fsync(file); }) < 0 ? errno : 0; }

// renameat2 with RENAME_NOREPLACE; where the file system cannot do that,
// link() gives the same guarantee.
int rename_no_replace(int from_directory, const std::string &from, int to_directory, const std::string &to) {
    if (::renameat2(from_directory, from.c_str(), to_directory, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(from_directory, from.c_str(), to_directory, to.c_str(), 0) < 0) return errno;
    ::unlinkat(from_directory, from.c_str(), 0);
    return 0;
}

}  // namespace

void sync_directory(int directory) { (void)retry_on_eintr([&] { return ::fsync(directory); }); }

void sync_directory(const std::string &path) {
    const posix_io::UniqueFd directory(retry_on_eintr(
        [&] { return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (directory.valid()) sync_directory(directory.get());
}

namespace {

// "a/b/c.txt" in "d": the file "c.txt" of the directory "d/a/b".
std::pair<std::string, std::string> split_name(const std::string &directory, const std::string &name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return {directory, name};
    std::string where = name.substr(0, slash + 1);
    if (!directory.empty() && name[0] != '/') where = directory + "/" + where;
    return {where, name.substr(slash + 1)};
}

}  // namespace

Replacement::Replacement(const std::string &directory, const std::string &name, Placement placement) {
    // A name with a directory part lives there; so does its temporary.
    std::tie(where_, name_) = split_name(directory, name);
    given_directory_ = directory;
    directory_ = open_directory(where_);
    if (!directory_) {
        error_ = errno;
        return;
    }
    beside_ = placement == Placement::beside;
    if (beside_) {
        // The directory is its own work folder; the hidden name keeps the
        // temporary apart from every final name.
        folder_.reset(retry_on_eintr([&] { return ::fcntl(directory_.get(), F_DUPFD_CLOEXEC, 0); }));
        if (folder_) file_ = create_temporary(folder_.get(), "." + name_, temporary_);
        if (!file_) error_ = errno;
    }
    for (int attempt = 0; !beside_ && attempt < kNameAttempts && !file_; ++attempt) {
        folder_ = open_work_folder(directory_.get());
        if (!folder_) {
            error_ = errno;
            return;
        }
        file_ = create_temporary(folder_.get(), name_, temporary_);
        // A folder removed under us (emptied by another run) is made again.
        if (!file_ && errno != ENOENT) break;
    }
    if (!file_) {
        error_ = errno;
        return;
    }
    struct stat created {};
    new_file_mode_ = ::fstat(file_.get(), &created) == 0 ? created.st_mode & 07777 : 0600;
    // A private file stays private while its new content is written.
    if (!give_mode(file_.get(), mode_to_keep(directory_.get(), name_, new_file_mode_))) fail(errno);
}

Replacement &Replacement::operator=(Replacement &&other) noexcept {
    if (this != &other) {
        discard();
        directory_ = std::move(other.directory_);
        folder_ = std::move(other.folder_);
        file_ = std::move(other.file_);
        name_ = std::move(other.name_);
        where_ = std::move(other.where_);
        given_directory_ = std::move(other.given_directory_);
        temporary_ = std::exchange(other.temporary_, std::string());
        new_file_mode_ = other.new_file_mode_;
        mode_forced_ = other.mode_forced_;
        beside_ = other.beside_;
        error_ = other.error_;
    }
    return *this;
}

bool Replacement::write(std::string_view bytes) {
    if (!file_) return false;
    if (!posix_io::write_all(file_.get(), bytes.data(), bytes.size())) {
        fail(errno);
        return false;
    }
    return true;
}

bool Replacement::set_mode(mode_t mode) {
    if (!file_) return false;
    new_file_mode_ = mode & 07777;
    if (!give_mode(file_.get(), new_file_mode_)) {
        fail(errno);
        return false;
    }
    return true;
}

bool Replacement::force_mode(mode_t mode) {
    if (!set_mode(mode)) return false;
    mode_forced_ = true;
    return true;
}

bool Replacement::commit() { return finish(name_, true); }

bool Replacement::commit_as(const std::string &other_name) {
    std::string final_name;
    return final_name_of(other_name, final_name) && finish(final_name, true);
}

bool Replacement::commit_new(const std::string &new_name) {
    std::string final_name;
    return final_name_of(new_name, final_name) && finish(final_name, false);
}

// A final name given with the same directory part as the replacement's own
// name is that directory's; any other directory cannot take the content.
bool Replacement::final_name_of(const std::string &given, std::string &final_name) {
    if (!file_) return false;
    const auto [where, base] = split_name(given_directory_, given);
    if (where != where_) {
        fail(EXDEV);
        return false;
    }
    final_name = base;
    return true;
}

namespace {

// What the tests' seam injects before `step`; 0 without it.
int injected_fault(const char *step, const std::string &name) {
    const auto fault = qvcom_seam::file_fault.load();
    return fault ? fault(step, name.c_str()) : 0;
}

}  // namespace

bool Replacement::finish(const std::string &final_name, bool replace) {
    if (!file_) return false;
    if (const int error = injected_fault("sync", final_name); error != 0) {
        fail(error);
        return false;
    }
    if (const int error = sync_file(file_.get()); error != 0) {
        fail(error);
        return false;
    }
    const bool keep_mode = replace && !mode_forced_;
    if (!give_mode(file_.get(), keep_mode ? mode_to_keep(directory_.get(), final_name, new_file_mode_) : new_file_mode_)) {
        fail(errno);
        return false;
    }
    if (const int error = injected_fault("rename", final_name); error != 0) {
        fail(error);
        return false;
    }
    if (replace) {
        if (::renameat(folder_.get(), temporary_.c_str(), directory_.get(), final_name.c_str()) < 0) {
            fail(errno);
            return false;
        }
    } else if (const int error = rename_no_replace(folder_.get(), temporary_, directory_.get(), final_name);
               error != 0) {
        // A name taken is the caller's to change; the content stays.
        if (error == EEXIST) {
            error_ = EEXIST;
            return false;
        }
        fail(error);
        return false;
    }
    temporary_.clear();
    error_ = 0;
    // The new name reaches the disk with the directory.
    sync_directory(directory_.get());
    // Closed only now: the lock held the temporary until it had its name.
    file_.reset();
    if (!beside_) remove_folder_if_empty(directory_.get());
    return true;
}

void Replacement::fail(int error) {
    if (error_ == 0 || error_ == EEXIST) error_ = error;
    discard();
}

void Replacement::discard() {
    if (!temporary_.empty()) {
        ::unlinkat(folder_.get(), temporary_.c_str(), 0);
        temporary_.clear();
        file_.reset();
        if (!beside_) remove_folder_if_empty(directory_.get());
    }
    file_.reset();
}

int replace(const std::string &directory, const std::string &name, std::string_view bytes) {
    Replacement file(directory, name);
    if (!file.is_open()) return file.error();
    if (!file.write(bytes) || !file.commit()) return file.error();
    return 0;
}

bool WorkFolder::open(const std::string &directory, bool create) {
    directory_ = open_directory(directory);
    if (!directory_) return false;
    if (create) {
        folder_ = open_work_folder(directory_.get());
    } else {
        folder_.reset(retry_on_eintr([&] {
            return ::openat(directory_.get(), kWorkFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
    }
    return folder_.valid();
}

WorkFolder::~WorkFolder() {
    if (folder_) remove_folder_if_empty(directory_.get());
}

int WorkFolder::hold_directory() const {
    return retry_on_eintr([&] { return ::flock(directory_.get(), LOCK_EX); }) < 0 ? errno : 0;
}

std::vector<Leftover> WorkFolder::leftovers() const {
    std::vector<Leftover> found;
    if (!folder_) return found;
    UniqueFd listing(::dup(folder_.get()));
    if (!listing) return found;
    // Exclusive: no temporary is between its creation and its lock now.
    if (retry_on_eintr([&] { return ::flock(folder_.get(), LOCK_EX); }) < 0) return found;
    DIR *entries = ::fdopendir(listing.get());
    if (entries != nullptr) {
        listing.release();
        ::rewinddir(entries);
        const uid_t me = ::geteuid();
        while (const dirent *entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (!is_temporary_name(name)) continue;
            UniqueFd file(retry_on_eintr([&] {
                return ::openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            }));
            struct stat status {};
            if (!file || ::fstat(file.get(), &status) < 0) continue;
            // Only this user's files, and only those nobody holds.
            if (!S_ISREG(status.st_mode) || status.st_uid != me) continue;
            if (::flock(file.get(), LOCK_EX | LOCK_NB) < 0) continue;
            Leftover leftover;
            leftover.temporary = name;
            leftover.final_name = name.substr(0, name.size() - kSuffixLength - 1);
            leftover.modified = status.st_mtime;
            leftover.size = status.st_size;
            leftover.file = std::move(file);
            found.push_back(std::move(leftover));
        }
        ::closedir(entries);
    }
    (void)::flock(folder_.get(), LOCK_UN);
    std::sort(found.begin(), found.end(), [](const Leftover &a, const Leftover &b) {
        return a.modified != b.modified ? a.modified < b.modified : a.temporary < b.temporary;
    });
    return found;
}

int WorkFolder::remove(Leftover &leftover) const {
    if (::unlinkat(folder_.get(), leftover.temporary.c_str(), 0) < 0) return errno;
    sync_directory(folder_.get());
    leftover.file.reset();
    return 0;
}

int WorkFolder::commit(Leftover &leftover, const std::string &other_name) const {
    const std::string &target = other_name.empty() ? leftover.final_name : other_name;
    struct stat status {};
    const mode_t fallback = ::fstat(leftover.file.get(), &status) == 0 ? status.st_mode & 07777 : 0600;
    if (!give_mode(leftover.file.get(), mode_to_keep(directory_.get(), target, fallback))) return errno;
    if (::renameat(folder_.get(), leftover.temporary.c_str(), directory_.get(), target.c_str()) < 0) return errno;
    sync_directory(directory_.get());
    leftover.file.reset();
    return 0;
}

int WorkFolder::put_record(const std::string &name, std::string_view bytes) {
    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; attempt < kNameAttempts && !file; ++attempt) {
        file = create_temporary(folder_.get(), name, temporary);
        if (file || errno != ENOENT) break;
        // Emptied and removed by another run meanwhile: made again.
        folder_ = open_work_folder(directory_.get());
        if (!folder_) return errno;
    }
    if (!file) return errno;
    int error = 0;
    if (!posix_io::write_all(file.get(), bytes.data(), bytes.size())) error = errno;
    if (error == 0) error = sync_file(file.get());
    if (error == 0 && ::renameat(folder_.get(), temporary.c_str(), folder_.get(), name.c_str()) < 0) error = errno;
    if (error != 0) {
        ::unlinkat(folder_.get(), temporary.c_str(), 0);
        return error;
    }
    sync_directory(folder_.get());
    return 0;
}

bool WorkFolder::get_record(const std::string &name, std::string &bytes) const {
    bytes.clear();
    UniqueFd file(retry_on_eintr(
        [&] { return ::openat(folder_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!file) return false;
    char chunk[4096];
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return ::read(file.get(), chunk, sizeof chunk); });
        if (n < 0) return false;
        if (n == 0) return true;
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (bytes.size() > kRecordCapacity) return false;
    }
}

std::vector<std::string> WorkFolder::records(std::string_view suffix) const {
    std::vector<std::string> names;
    UniqueFd listing(::dup(folder_.get()));
    if (!listing) return names;
    DIR *entries = ::fdopendir(listing.get());
    if (entries == nullptr) return names;
    listing.release();
    ::rewinddir(entries);
    while (const dirent *entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name.size() > suffix.size() && name.ends_with(suffix)) names.emplace_back(name);
    }
    ::closedir(entries);
    std::sort(names.begin(), names.end());
    return names;
}

int WorkFolder::erase_record(const std::string &name) const {
    if (::unlinkat(folder_.get(), name.c_str(), 0) < 0) return errno;
    sync_directory(folder_.get());
    return 0;
}

}  // namespace atomic_file

namespace qvcom_seam {
std::atomic<int (*)(const char *, const char *)> file_fault{nullptr};
}  // namespace qvcom_seam

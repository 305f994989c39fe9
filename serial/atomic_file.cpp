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

// What the tests' seam injects before `step`; 0 without it.
int injected_fault(const char *step, const std::string &name) {
    const auto fault = qvcom_seam::file_fault.load();
    return fault ? fault(step, name.c_str()) : 0;
}

}  // namespace

int rename_no_replace(int from_directory, const std::string &from, int to_directory, const std::string &to) {
    int error = injected_fault("noreplace", to);
    if (error == 0) {
        if (::renameat2(from_directory, from.c_str(), to_directory, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        error = errno;
    }
    if (error != EINVAL && error != ENOSYS) return error;
    // No such rename here. Never a look and then a rename: another name
    // could appear in between and be replaced.
    struct stat source {};
    if (::fstatat(from_directory, from.c_str(), &source, AT_SYMLINK_NOFOLLOW) < 0) return errno;
    if (!S_ISDIR(source.st_mode)) {
        if (::linkat(from_directory, from.c_str(), to_directory, to.c_str(), 0) < 0) return errno;
        ::unlinkat(from_directory, from.c_str(), 0);
        return 0;
    }
    // A directory cannot be linked, but it may replace an empty directory:
    // one made for it holds the name; anything put in it meanwhile makes
    // the rename fail rather than go.
    if (::mkdirat(to_directory, to.c_str(), 0700) < 0) return errno;
    if (::renameat(from_directory, from.c_str(), to_directory, to.c_str()) < 0) {
        error = errno;
        ::unlinkat(to_directory, to.c_str(), AT_REMOVEDIR);
        return error;
    }
    return 0;
}

int rename_no_replace(const std::string &from, const std::string &to) {
    return rename_no_replace(AT_FDCWD, from, AT_FDCWD, to);
}

std::string numbered_name(const std::string &stem, const std::string &extension, int number) {
    if (number <= 1) return stem + extension;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%03d", number);
    return stem + suffix + extension;
}

std::optional<std::string> take_numbered_name(const std::string &stem, const std::string &extension,
                                              const std::function<int(const std::string &)> &take, int &error) {
    error = EEXIST;
    for (int number = 1; number <= kNumberedNames; ++number) {
        std::string name = numbered_name(stem, extension, number);
        error = take(name);
        if (error == 0) return name;
        if (error != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

namespace {

std::string parent_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> move_to_free_name(const std::string &from, const std::string &stem,
                                             const std::string &extension, int &error) {
    std::optional<std::string> moved =
        take_numbered_name(stem, extension, [&](const std::string &to) { return rename_no_replace(from, to); }, error);
    if (moved) {
        // Both names reach the disk: the new one, and the old one gone.
        sync_directory(parent_of(*moved));
        if (parent_of(*moved) != parent_of(from)) sync_directory(parent_of(from));
    }
    return moved;
}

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
    start(placement);
}

Replacement::Replacement(int directory, const std::string &name, Placement placement) : name_(name) {
    if (name.find('/') != std::string::npos) {
        error_ = EINVAL;
        return;
    }
    directory_.reset(retry_on_eintr([&] { return ::fcntl(directory, F_DUPFD_CLOEXEC, 0); }));
    if (!directory_) {
        error_ = errno;
        return;
    }
    start(placement);
}

void Replacement::start(Placement placement) {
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

// The one way a whole temporary `temporary` (open as `file`) in `folder`
// takes its name in `directory`: synced first, so the name never leads to
// content the disk does not have; given `mode`; renamed, over what holds
// the name or only where none does; then the directory synced, so the name
// survives a crash. 0 or errno (EEXIST: the name is taken, nothing changed).
int place(int folder, const std::string &temporary, int file, int directory, const std::string &final_name,
          const std::function<mode_t()> &mode, bool replace) {
    if (const int error = injected_fault("sync", final_name); error != 0) return error;
    if (const int error = sync_file(file); error != 0) return error;
    if (!give_mode(file, mode())) return errno;
    if (const int error = injected_fault("rename", final_name); error != 0) return error;
    if (replace) {
        if (::renameat(folder, temporary.c_str(), directory, final_name.c_str()) < 0) return errno;
    } else if (const int error = rename_no_replace(folder, temporary, directory, final_name); error != 0) {
        return error;
    }
    sync_directory(directory);
    return 0;
}

}  // namespace

bool Replacement::finish(const std::string &final_name, bool replace) {
    if (!file_) return false;
    const bool keep_mode = replace && !mode_forced_;
    const auto mode = [&] { return keep_mode ? mode_to_keep(directory_.get(), final_name, new_file_mode_) : new_file_mode_; };
    if (const int error = place(folder_.get(), temporary_, file_.get(), directory_.get(), final_name, mode, replace);
        error != 0) {
        // A name taken is the caller's to change; the content stays.
        if (error == EEXIST && !replace) {
            error_ = EEXIST;
            return false;
        }
        fail(error);
        return false;
    }
    temporary_.clear();
    error_ = 0;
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
    // Its writer died before its sync: the text may still be only in memory.
    const auto mode = [&] { return mode_to_keep(directory_.get(), target, fallback); };
    if (const int error = place(folder_.get(), leftover.temporary, leftover.file.get(), directory_.get(), target, mode, true);
        error != 0) {
        errno = error;
        return error;
    }
    leftover.file.reset();
    return 0;
}

int WorkFolder::put_record(const std::string &name, std::string_view bytes) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        // Its temporary beside it: the folder has no work folder of its own.
        Replacement record(folder_.get(), name, Placement::beside);
        if (!record.is_open() && record.error() == ENOENT) {
            // Emptied and removed by another run meanwhile: made again.
            folder_ = open_work_folder(directory_.get());
            if (!folder_) return errno;
            continue;
        }
        if (!record.is_open() || !record.write(bytes) || !record.commit()) return record.error();
        return 0;
    }
    return ENOENT;
}

bool WorkFolder::get_record(const std::string &name, std::string &bytes) const {
    posix_io::SmallFile record = posix_io::read_small_file(name, kRecordCapacity, posix_io::Links::refuse, folder_.get());
    bytes = std::move(record.text);
    return record.error == 0;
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

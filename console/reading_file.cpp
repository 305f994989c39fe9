/*
 * Builds a file by writing to an exclusively created temporary beside its final name, then making
 * it appear there whole. The constructor picks the temporary name; write() appends with retries;
 * commit() or keep_as() runs finish(), which syncs, closes, renames and then syncs the directory.
 * Any failure goes through fail(), which records errno and discards the temporary, so later writes
 * and commits return false. The destructor discards whatever was neither committed nor kept.
 */
#include "reading_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace {

constexpr int kNameAttempts = 100;

std::string random_suffix(std::mt19937_64 &random) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    // Each of the six characters is one of the 36 letters and digits, drawn as random() % 36 (the
    // array's size less its NUL).
    for (int i = 0; i < 6; ++i) suffix.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    return suffix;
}

// The directory's own entry must reach the disk too, or a crash can lose
// the rename. Not every file system can sync a directory; that is no error.
void sync_directory(const std::string &file_name) {
    const std::size_t slash = file_name.rfind('/');
    // "reading.txt" gives ".", "/x" gives "/", and "a/b.txt" gives "a".
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file_name.substr(0, slash);
    int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    while (::fsync(dir) < 0 && errno == EINTR) {
    }
    ::close(dir);
}

}  // namespace

ReadingFile::ReadingFile(std::string name) : name_(std::move(name)) {
    std::mt19937_64 random(std::random_device{}());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string candidate = name_ + "." + random_suffix(random);
        // O_EXCL refuses any existing entry, a symbolic link (even a dangling
        // one) included; mode 0666 less the umask, as any new file.
        int fd;
        do {
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = std::move(candidate);
            return;
        }
        // Only a name clash is worth another try; any other error, such as a missing or unwritable
        // directory, ends the search with its errno.
        if (errno != EEXIST) {
            error_ = errno;
            return;
        }
    }
    // Reached only when all 100 random names were already taken.
    error_ = EEXIST;
}

ReadingFile::~ReadingFile() { discard(); }

bool ReadingFile::write(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes no bytes at all would loop forever, so it counts as a full disk.
            fail(n < 0 ? errno : ENOSPC);
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ReadingFile::commit() { return finish(name_); }

bool ReadingFile::keep_as(const std::string &other_name) { return finish(other_name); }

bool ReadingFile::finish(const std::string &final_name) {
    if (fd_ < 0) return false;
    int result;
    do {
        result = ::fsync(fd_);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        fail(errno);
        return false;
    }
    int fd = fd_;
    // fd_ is cleared before close so that a failing close is not followed by a second close in
    // discard(); EINTR from close counts as closed.
    fd_ = -1;
    if (::close(fd) < 0 && errno != EINTR) {
        fail(errno);
        return false;
    }
    if (std::rename(temporary_.c_str(), final_name.c_str()) < 0) {
        fail(errno);
        return false;
    }
    // Once renamed, the temporary name no longer refers to this file, so clearing it keeps
    // discard() and the destructor from unlinking that name.
    temporary_.clear();
    sync_directory(final_name);
    return true;
}

void ReadingFile::fail(int error) {
    error_ = error;
    discard();
}

void ReadingFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

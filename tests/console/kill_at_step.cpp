// kill_at_step: preloaded into the real Tramelino by the tests, it ends the
// process with SIGKILL right after its Nth step that changes a file (a
// write to a regular file, fsync, rename, link, unlink, mkdir), N from the
// environment variable KILL_AT_STEP. The program itself knows nothing of
// it: no code path of the product reads that variable.
//
// So a test can stop a run after every step in turn and look at what the
// next run makes of the files left: "a kill at any instant".
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<long> steps{0};

long kill_at() {
    static const long at = [] {
        const char *text = std::getenv("KILL_AT_STEP");
        return text ? std::atol(text) : 0L;
    }();
    return at;
}

// Counts a step that happened; the Nth is the last.
void step_done() {
    const long at = kill_at();
    if (at > 0 && steps.fetch_add(1) + 1 == at) ::raise(SIGKILL);
}

template <typename Function>
Function next(const char *name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool is_regular_file(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void *data, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    const ssize_t n = real(fd, data, size);
    if (n > 0 && is_regular_file(fd)) step_done();
    return n;
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    const int result = real(fd);
    step_done();
    return result;
}

int rename(const char *from, const char *to) {
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    const int result = real(from, to);
    step_done();
    return result;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    const int result = real(from_dir, from, to_dir, to);
    step_done();
    return result;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    const int result = real(from_dir, from, to_dir, to, flags);
    step_done();
    return result;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    const int result = real(from_dir, from, to_dir, to, flags);
    step_done();
    return result;
}

int unlink(const char *path) {
    static const auto real = next<int (*)(const char *)>("unlink");
    const int result = real(path);
    step_done();
    return result;
}

int unlinkat(int dir, const char *path, int flags) {
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    const int result = real(dir, path, flags);
    step_done();
    return result;
}

int mkdir(const char *path, mode_t mode) {
    static const auto real = next<int (*)(const char *, mode_t)>("mkdir");
    const int result = real(path, mode);
    step_done();
    return result;
}

int mkdirat(int dir, const char *path, mode_t mode) {
    static const auto real = next<int (*)(int, const char *, mode_t)>("mkdirat");
    const int result = real(dir, path, mode);
    step_done();
    return result;
}

}  // extern "C"

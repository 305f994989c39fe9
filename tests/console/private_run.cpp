// private_run: runs a program with a /run of the test's own making, so the
// real program keeps the notes of readings still arriving (and anything else
// it keeps under /run/lock) where only the test sees them, never in the
// machine's /run/lock.
//
//   private_run DIRECTORY [-u UID] -- PROGRAM [ARGUMENTS]...
//
// In a private mount namespace (and a user namespace when not run as root),
// DIRECTORY is bind-mounted on /run; it should hold "lock" (mode 1777, as
// Debian's /run/lock). With -u, the program then runs as that user (and its
// group of the same number), as root only can. Exit status 125 when the
// namespace cannot be had, 126 when the user cannot be taken.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

[[noreturn]] void fail(const std::string &what, int status = 125) {
    std::perror(("private_run: " + what).c_str());
    _exit(status);
}

void write_file(const char *path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    if (!out.flush()) fail(path);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: private_run DIRECTORY [-u UID] -- PROGRAM [ARGUMENTS]...\n");
        return 125;
    }
    const std::string directory = argv[1];
    int at = 2;
    long user = -1;
    if (std::strcmp(argv[at], "-u") == 0 && at + 1 < argc) {
        user = std::strtol(argv[at + 1], nullptr, 10);
        at += 2;
    }
    if (at >= argc || std::strcmp(argv[at], "--") != 0 || at + 1 >= argc) fail("no program");
    ++at;

    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0) fail("unshare");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("unshare");
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
    if (mount(directory.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) fail("bind /run");
    if (user >= 0 && uid == 0) {
        if (setgid(static_cast<gid_t>(user)) != 0 || setuid(static_cast<uid_t>(user)) != 0) fail("user", 126);
    }
    execv(argv[at], argv + at);
    fail(std::string("exec ") + argv[at], 127);
}

// private_dev: runs a program with a /dev of the test's own making, so the
// real program can search for the printer without ever reaching the
// machine's serial ports.
//
//   private_dev STAGE [--locks DIR] [--consoles FILE] [--as-nobody]
//               [NAME=TARGET]... -- PROGRAM [ARGUMENTS]...
//
// In a private mount namespace (and a user namespace when not run as root),
// the machine's /dev is bind-mounted on the empty directory STAGE and /dev
// becomes an empty tmpfs that links every entry back to STAGE, but for the
// serial ports (ttyS*, ttyUSB*, ttyACM*). Each NAME=TARGET then adds
// /dev/NAME as a link to TARGET (a pseudo-terminal, /dev/pts/N). /run/lock
// becomes DIR (or an empty tmpfs), so the machine's lock files are neither
// seen nor touched, and the list of console devices
// (/sys/class/tty/console/active) becomes FILE (or empty). --as-nobody runs
// PROGRAM as the ordinary user nobody (when run as root), for whom TIOCEXCL
// and permissions hold. Nothing outside the process and its children sees
// any of it.
// Exit status 125 when the namespace cannot be had.
#include <fcntl.h>
#include <sched.h>
#include <grp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string &what) {
    std::perror(("private_dev: " + what).c_str());
    _exit(125);
}

void write_file(const char *path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    if (!out.flush()) fail(path);
}

bool is_serial_port(const std::string &name) {
    return name.starts_with("ttyS") || name.starts_with("ttyUSB") || name.starts_with("ttyACM");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: private_dev STAGE [NAME=TARGET]... -- PROGRAM [ARGUMENTS]...\n");
        return 125;
    }
    const std::string stage = argv[1];
    std::vector<std::pair<std::string, std::string>> links;
    std::string locks, consoles;
    bool as_nobody = false;
    int program = 2;
    for (; program < argc && std::strcmp(argv[program], "--") != 0; ++program) {
        const std::string link = argv[program];
        if (link == "--as-nobody") {
            as_nobody = true;
            continue;
        }
        if ((link == "--locks" || link == "--consoles") && program + 1 < argc) {
            (link == "--locks" ? locks : consoles) = argv[++program];
            continue;
        }
        const std::size_t equals = link.find('=');
        if (equals == std::string::npos) fail("bad link " + link);
        links.emplace_back(link.substr(0, equals), link.substr(equals + 1));
    }
    if (++program >= argc) fail("no program");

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
    if (mount("/dev", stage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("bind /dev");
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) fail("tmpfs /dev");
    for (const auto &entry : std::filesystem::directory_iterator(stage)) {
        const std::string name = entry.path().filename().string();
        if (is_serial_port(name)) continue;
        if (symlink(entry.path().c_str(), ("/dev/" + name).c_str()) != 0) fail("link " + name);
    }
    for (const auto &[name, target] : links)
        if (symlink(target.c_str(), ("/dev/" + name).c_str()) != 0) fail("link " + name);
    if (std::filesystem::is_directory("/run/lock")) {
        if (!locks.empty() ? mount(locks.c_str(), "/run/lock", nullptr, MS_BIND, nullptr) != 0
                           : mount("tmpfs", "/run/lock", "tmpfs", 0, "mode=1777") != 0)
            fail("private /run/lock");
    }
    const char *kConsoles = "/sys/class/tty/console/active";
    if (std::filesystem::exists(kConsoles)) {
        const std::string source = consoles.empty() ? stage + "/null" : consoles;
        if (mount(source.c_str(), kConsoles, nullptr, MS_BIND, nullptr) != 0) fail("private console list");
    }
    if (as_nobody && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        fail("nobody");

    execv(argv[program], argv + program);
    fail(std::string("exec ") + argv[program]);
}

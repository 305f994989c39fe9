#include "port_identity.h"

#include "ostrine.h"
#include "posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace {

// The kernel's small text files (/proc, /sys) are read whole up to this;
// one that cannot be read reads as empty.
constexpr std::size_t kKernelTextLimit = 64 * 1024;

// Whether `major` is registered as "pts" among the character devices.
bool is_pts_major(unsigned major) {
    const std::string devices = posix_io::read_small_file("/proc/devices", kKernelTextLimit).text;
    std::string_view rest(devices);
    bool character = false;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.starts_with("Character devices")) character = true;
        if (line.starts_with("Block devices")) character = false;
        if (!character) continue;
        const std::size_t number_start = line.find_first_not_of(' ');
        if (number_start == std::string_view::npos) continue;
        line.remove_prefix(number_start);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos || line.substr(space + 1) != "pts") continue;
        if (posix_io::parse_whole_number(line.substr(0, space), 0u, UINT_MAX) == major) return true;
    }
    return false;
}

// Whether the device's sysfs class is "tty".
bool is_tty_class(dev_t device) {
    const std::string link = "/sys/dev/char/" + std::to_string(::major(device)) + ":" +
                             std::to_string(::minor(device)) + "/subsystem";
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    const std::string_view path(target, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == "tty";
}

std::string basename_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// Whether the device is one that /sys/class/tty/console/active names (the
// kernel's consoles, such as a serial console with a login on it): by its
// number, and by name too, the device's own or the one it was given (a link
// named like a console is taken for it: a port refused can be named again,
// a login disturbed cannot be undone).
bool is_active_console(dev_t device, const std::string &canonical, const std::string &given) {
    const std::string names = posix_io::read_small_file(console_list_file(), kKernelTextLimit).text;
    const std::string own_name = basename_of(canonical);
    const std::string given_name = basename_of(given);
    std::string_view rest(names);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = rest.find_first_of(" \t\r\n");
        const std::string name(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        if (name == own_name || name == given_name) return true;
        struct stat console {};
        if (name.find('/') == std::string::npos && ::stat(("/dev/" + name).c_str(), &console) == 0 &&
            S_ISCHR(console.st_mode) && console.st_rdev == device)
            return true;
    }
    return false;
}

PortKind kind_of(dev_t device, const std::string &canonical, const std::string &given) {
    const unsigned major = ::major(device);
    const unsigned minor = ::minor(device);
    // Major 5 holds /dev/tty (0), /dev/console (1), /dev/ptmx (2) and
    // ttyprintk: the first two are the console, none of them a port.
    if (major == 5) return minor <= 1 ? PortKind::console : PortKind::not_a_terminal;
    if (major == 4 && minor < 64) return PortKind::console;  // tty0 .. tty63
    if (is_active_console(device, canonical, given)) return PortKind::console;
    if (is_pts_major(major)) return PortKind::pseudo_terminal;
    if (is_tty_class(device)) return PortKind::serial;
    return PortKind::not_a_terminal;
}

}  // namespace

unsigned PortIdentity::major_number() const { return ::major(device); }
unsigned PortIdentity::minor_number() const { return ::minor(device); }

std::string PortIdentity::key() const {
    return std::to_string(major_number()) + ":" + std::to_string(minor_number());
}

std::string PortIdentity::description() const { return canonical + " (" + key() + ")"; }

std::optional<PortIdentity> port_identity(const std::string &path) {
    if (path.empty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    PortIdentity identity;
    char *resolved = ::realpath(path.c_str(), nullptr);
    identity.canonical = resolved != nullptr ? resolved : path;
    std::free(resolved);
    if (!S_ISCHR(info.st_mode)) return identity;
    identity.device = info.st_rdev;
    identity.kind = kind_of(info.st_rdev, identity.canonical, path);
    return identity;
}

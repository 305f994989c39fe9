#include "serial_port.h"

#include "atomic_file.h"
#include "ostrine.h"
#include "port_identity.h"
#include "qvcom.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

struct Speed {
    int bits_per_second;
    speed_t code;
    const char *text;
};
constexpr std::array<Speed, kSpeedCount> kSpeeds = {{{9600, B9600, "9600"},
                                                     {19200, B19200, "19200"},
                                                     {38400, B38400, "38400"},
                                                     {57600, B57600, "57600"},
                                                     {115200, B115200, "115200"}}};

constexpr std::array<const char *, kPortCount> kPortNames = {"COM1", "COM2", "COM3", "COM4", "COMX", "COMY"};

std::string basename_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the port gets a lock file of ours: a serial line does; a
// pseudo-terminal does not (it belongs to whoever opened its master, and its
// number is handed out again and again), but in the tests, whose lock
// directory is their own and whose lines are all pseudo-terminals.
bool lock_file_is_due(const PortIdentity &identity) {
    return identity.kind != PortKind::pseudo_terminal || lock_directory_is_private();
}

// The names a lock file of this device may carry: the device's own (its
// canonical path's, the UUCP convention every program follows) and the name
// it was given by (a udev link such as /dev/ttyECF, which programs told that
// name look for), a pseudo-terminal's own name left out.
std::vector<std::string> lock_names(const std::string &path, const PortIdentity &identity) {
    std::vector<std::string> names;
    const auto add = [&](const std::string &name) {
        if (name.empty() || name == "." || name == "..") return;
        for (const std::string &known : names)
            if (known == name) return;
        names.push_back(name);
    };
    if (identity.kind != PortKind::pseudo_terminal) add(basename_of(identity.canonical));
    if (!path.starts_with("/dev/pts/")) add(basename_of(path));
    return names;
}

// The lock file of the device `name` (UUCP's "LCK..ttyS0").
std::string lock_file_path(const std::string &name) { return lock_directory() + "/LCK.." + name; }

// The process id in an open lock file: ten ASCII digits and a newline as
// UUCP's successors write it, or the four binary bytes of the oldest
// programs. 0 when the file holds neither.
pid_t lock_file_pid(int fd) {
    char text[32] = {};
    const ssize_t got = posix_io::retry_on_eintr([&] { return ::read(fd, text, sizeof text - 1); });
    if (got <= 0) return 0;
    // Binary first: a pid never reaches 2^24, so the high byte of the four is
    // NUL, which no text lock holds, while its low byte may well look like an
    // ASCII digit.
    if (got == 4 && text[3] == '\0') {
        std::int32_t binary = 0;
        std::memcpy(&binary, text, 4);
        return binary > 0 ? binary : 0;
    }
    // Spaces before the digits; whatever follows them (the newline) ends them.
    std::string_view rest(text, static_cast<std::size_t>(got));
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    return posix_io::parse_whole_number<pid_t>(rest.substr(0, digits), 0, 0x3FFFFFFF).value_or(0);
}

bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

enum class LockState { free, stale, held };

struct JudgedLock {
    LockState state = LockState::free;
    pid_t holder = 0;        // held: the live process it names
    // The file judged, kept open: while it is, its inode number cannot go
    // to another file, so the number tells whether the name still leads to it.
    posix_io::UniqueFd file;
};

// What a lock file says about its port. A file whose contents name no
// process is taken as held: it may be another program's lock still being
// written, and the operator can remove it (the reason names it). So is
// anything that cannot be read as a plain file (a link planted there).
JudgedLock judge_lock(const std::string &file) {
    JudgedLock judged;
    posix_io::UniqueFd fd(posix_io::retry_on_eintr(
        [&] { return ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd) {
        judged.state = errno == ENOENT ? LockState::free : LockState::held;
        return judged;
    }
    judged.state = LockState::held;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return judged;
    const pid_t pid = lock_file_pid(fd.get());
    if (pid == 0) return judged;
    if (pid == ::getpid() || !process_alive(pid)) {  // ours: the flock decides
        judged.state = LockState::stale;
        judged.file = std::move(fd);
        return judged;
    }
    judged.holder = pid;
    return judged;
}

// Checks the lock files of `names`; false, with the refusal filled, when a
// live process holds one.
bool lock_files_free(const std::vector<std::string> &names, PortRefusal &refusal) {
    for (const std::string &name : names) {
        const std::string file = lock_file_path(name);
        const JudgedLock judged = judge_lock(file);
        if (judged.state == LockState::held) {
            refusal.reason = QVCOM_ERRO_PORTA_OCUPADA;
            refusal.holder = judged.holder;
            refusal.lock_file = file;
            return false;
        }
    }
    return true;
}

std::atomic<unsigned> lock_serial{0};

std::string private_lock_name(const char *kind) {
    return lock_directory() + "/" + kind + std::to_string(::getpid()) + "." + std::to_string(lock_serial.fetch_add(1));
}

// Creates the lock file of the device `name` holding our process
// id: written whole beside it first and then given its name only where no
// entry holds it, so the lock is never seen half written and never replaces
// another's. A stale one is removed first. 1 taken, 0 held by a live process
// (refusal filled), -1 not possible here (no lock directory, no permission):
// the port is used without.
int take_lock_file(const std::string &name, PortRefusal &refusal) {
    // Beside, not in a work folder: the lock directory is shared by users.
    const std::string entry = "LCK.." + name;
    atomic_file::Replacement lock(lock_directory(), entry, atomic_file::Placement::beside);
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    // Readable by every program that checks it, whatever the umask.
    if (!lock.is_open() || !lock.force_mode(0644) || !lock.write(std::string_view(text, static_cast<std::size_t>(length))))
        return -1;
    const std::string file = lock_file_path(name);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (lock.commit_new(entry)) return 1;
        if (lock.error() != EEXIST) return -1;
        const JudgedLock judged = judge_lock(file);
        if (judged.state == LockState::held) {
            refusal.reason = QVCOM_ERRO_PORTA_OCUPADA;
            refusal.holder = judged.holder;
            refusal.lock_file = file;
            return 0;
        }
        if (judged.state == LockState::stale) remove_lock_if_unchanged(file, judged.file.get());
    }
    return -1;
}

int open_reason(int error) {
    if (error == EBUSY) return QVCOM_ERRO_PORTA_OCUPADA;  // another program set TIOCEXCL
    return open_failure_reason(error);
}

}  // namespace

int speed_bits_per_second(int speed_index) {
    return static_cast<unsigned>(speed_index) < kSpeeds.size() ? kSpeeds[static_cast<unsigned>(speed_index)].bits_per_second
                                                               : 0;
}

speed_t speed_code(int speed_index) {
    return static_cast<unsigned>(speed_index) < kSpeeds.size() ? kSpeeds[static_cast<unsigned>(speed_index)].code : B0;
}

int speed_index_of_text(const char *text) {
    if (text == nullptr) return -1;
    for (std::size_t i = 0; i < kSpeeds.size(); ++i)
        if (std::strcmp(text, kSpeeds[i].text) == 0) return static_cast<int>(i);
    return -1;
}

int speed_index_of_bits(int bits_per_second) {
    for (std::size_t i = 0; i < kSpeeds.size(); ++i)
        if (kSpeeds[i].bits_per_second == bits_per_second) return static_cast<int>(i);
    return -1;
}

const char *port_name_of(int port_index) {
    return static_cast<unsigned>(port_index) < kPortNames.size() ? kPortNames[static_cast<unsigned>(port_index)]
                                                                 : nullptr;
}

int port_index_of_name(const char *name) {
    if (name == nullptr) return -1;
    for (std::size_t i = 0; i < kPortNames.size(); ++i)
        if (std::strcmp(name, kPortNames[i]) == 0) return static_cast<int>(i);
    return -1;
}

std::string port_device_path(int port_index) {
    if (static_cast<unsigned>(port_index) >= kPortNames.size()) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return {};
    }
    if (port_index < 4) return fixed_device_path(port_index);
    std::string comx, comy;
    if (read_port_paths(comx, comy) != 1) return {};  // the reason is set
    std::string path = port_index == 4 ? comx : comy;
    if (path.empty()) set_last_error(QVCOM_ERRO_PORTS_INI);
    return path;
}

bool resolve_port(const char *port_or_path, std::string &path, int &port_index) {
    port_index = -1;
    if (port_or_path == nullptr) {
        set_last_error(QVCOM_ERRO_PORTA_DESCONHECIDA);
        return false;
    }
    if (port_or_path[0] == '/') {
        path = port_or_path;
        return true;
    }
    port_index = port_index_of_name(port_or_path);
    if (port_index < 0) {
        set_last_error(QVCOM_ERRO_PORTA_DESCONHECIDA);
        return false;
    }
    path = port_device_path(port_index);
    return !path.empty();
}

std::string PortRefusal::account() const {
    switch (reason) {
    case QVCOM_ERRO_DISPOSITIVO_AUSENTE: return "nao existe";
    case QVCOM_ERRO_PERMISSAO: return "sem permissao";
    case QVCOM_ERRO_PORTA_CONSOLE: return "console do sistema";
    case QVCOM_ERRO_NAO_E_PORTA_SERIAL: return "nao e uma porta serial";
    case QVCOM_ERRO_PORTA_OCUPADA:
        if (!lock_file.empty()) {
            return "em uso: arquivo de trava " + lock_file +
                   (holder > 0 ? " do processo " + std::to_string(holder) : std::string());
        }
        return "em uso por outro programa";
    case QVCOM_ERRO_RECURSOS: return "faltaram recursos do sistema";
    default: return "nao pode ser aberto (motivo " + std::to_string(reason) + ")";
    }
}

void set_refusal(const PortRefusal &refusal) {
    set_last_error(refusal.reason);
    set_failure_detail(refusal.device, refusal.holder, refusal.lock_file);
}

bool remove_lock_if_unchanged(const std::string &file, int judged) {
    struct stat judged_file {};
    if (::fstat(judged, &judged_file) != 0) return false;
    // Moved aside first, in one step: whatever is under the name now is what
    // gets looked at, and nobody else's file is removed by a name that
    // changed hands after the judgement.
    const std::string aside = private_lock_name(".LOLD.");
    if (::rename(file.c_str(), aside.c_str()) != 0) return false;  // gone, or not ours to move
    struct stat moved {};
    if (::lstat(aside.c_str(), &moved) == 0 && moved.st_dev == judged_file.st_dev && moved.st_ino == judged_file.st_ino) {
        ::unlink(aside.c_str());
        return true;
    }
    // Another program's lock, made after the judgement: back under its name,
    // never over one made meanwhile. Should the name be taken again at once,
    // that program's lock stands; this one's owner still holds the port by
    // its own means.
    if (atomic_file::rename_no_replace(aside, file) != 0) ::unlink(aside.c_str());
    return false;
}

SerialPort::SerialPort(SerialPort &&other) noexcept
    : fd_(std::move(other.fd_)), identity_(std::move(other.identity_)), lock_files_(std::move(other.lock_files_)) {
    other.lock_files_.clear();
}

SerialPort &SerialPort::operator=(SerialPort &&other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::move(other.fd_);
        identity_ = std::move(other.identity_);
        lock_files_ = std::move(other.lock_files_);
        other.lock_files_.clear();
    }
    return *this;
}

void SerialPort::reset() {
    if (fd_) ::ioctl(fd_.get(), TIOCNXCL);
    fd_.reset();
    // After the close: the lock file goes last, when the port is free.
    for (const std::string &file : lock_files_) ::unlink(file.c_str());
    lock_files_.clear();
}

int SerialPort::release_descriptor() {
    for (const std::string &file : lock_files_) ::unlink(file.c_str());
    lock_files_.clear();
    return fd_.release();
}

SerialPort open_serial_port(const std::string &path, bool close_on_exec, PortRefusal &refusal) {
    refusal = {};
    refusal.device = path;
    const auto refuse = [&](int reason) {
        refusal.reason = reason;
        return SerialPort();
    };
    // What the path is, judged by its device number alone: a character
    // device that is no terminal is never opened (opening some acts: a
    // watchdog arms), nor is a FIFO (its open would wait for a writer).
    const std::optional<PortIdentity> identity = port_identity(path);
    if (!identity) return refuse(open_failure_reason(errno));
    if (identity->kind == PortKind::console) return refuse(QVCOM_ERRO_PORTA_CONSOLE);
    if (!identity->may_be_opened()) return refuse(QVCOM_ERRO_NAO_E_PORTA_SERIAL);
    const std::vector<std::string> names = lock_names(path, *identity);
    if (!lock_files_free(names, refusal)) return SerialPort();

    SerialPort port;
    const int flags = O_RDWR | O_NOCTTY | O_NONBLOCK | (close_on_exec ? O_CLOEXEC : 0);
    port.fd_.reset(posix_io::retry_on_eintr([&] { return ::open(identity->canonical.c_str(), flags); }));
    if (!port.fd_) return refuse(open_reason(errno));
    // What was opened is what was judged, and a terminal: a name swapped
    // meanwhile is left as it was.
    struct stat opened {};
    if (::fstat(port.fd_.get(), &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != identity->device ||
        !::isatty(port.fd_.get()))
        return refuse(QVCOM_ERRO_NAO_E_PORTA_SERIAL);
    // The flock comes before any change: flushing or configuring a port that
    // another program's link holds would take its unread frames and change
    // its line under it.
    if (posix_io::retry_on_eintr([&] { return ::flock(port.fd_.get(), LOCK_EX | LOCK_NB); }) < 0)
        return refuse(errno == EWOULDBLOCK ? QVCOM_ERRO_PORTA_OCUPADA : QVCOM_ERRO_RECURSOS);
    for (const std::string &name : lock_file_is_due(*identity) ? names : std::vector<std::string>()) {
        const std::string file = lock_file_path(name);
        const int taken = take_lock_file(name, refusal);
        if (taken == 0) return SerialPort();  // a program took it meanwhile; ours go with `port`
        if (taken == 1) port.lock_files_.push_back(file);
    }
    ::ioctl(port.fd_.get(), TIOCEXCL);
    port.identity_ = *identity;
    return port;
}

// serial_port.h - the one way the library opens a serial device: the link,
// QVCOM_AbrirUART and detection all go through open_serial_port(), and the
// port names and speeds come from the one table each kept here. Not installed.
//
// Principles of operation
// - Nothing is opened before it is known to be a port (port_identity.h):
//   by its device number, a tty-class device or a pseudo-terminal slave that
//   is not the console. Anything else (/dev/null, a FIFO, a watchdog) is
//   refused unopened; so is the console, by identity.
// - Other people's ports are left alone: a port whose UUCP lock file
//   (/run/lock/LCK..<name>) holds the process id of a live process is
//   refused. Then the device is opened without blocking and must be the
//   device judged (same number) and a terminal; an open refused with EBUSY
//   (another program set TIOCEXCL) is "busy". Then it is flock'ed. Only
//   then may its input be flushed or its settings changed.
// - While a SerialPort lives it holds the port: the flock, TIOCEXCL (so
//   programs that do not look at lock files are kept off too) and its own
//   lock files, created whole under a temporary name and linked into place
//   (never half written, never over another's). A stale one from a dead
//   process is removed only while it is still the file judged stale. All
//   of it is given back when the SerialPort goes.
// - The lock files are named after the device itself (its canonical path,
//   so every name of one device meets at one lock) and after the name the
//   port was given (a udev link, which other programs told that name look
//   for). Pseudo-terminals get none of their own name: they belong to
//   whoever opened their master, and their numbers are handed out again and
//   again.
#pragma once

#include "port_identity.h"
#include "posix_io.h"

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

// ---- Speeds and port names -----------------------------------------------------

inline constexpr int kSpeedCount = 5;  // 9600, 19200, 38400, 57600, 115200
inline constexpr int kPortCount = 6;   // COM1-COM4, COMX, COMY

// Bit/s of speed index 0-4; 0 for any other index.
int speed_bits_per_second(int speed_index);
// The termios code of speed index 0-4; B0 for any other index.
speed_t speed_code(int speed_index);
// The index of a speed given as text ("9600") or bit/s; -1 when it is none
// of the five.
int speed_index_of_text(const char *text);
int speed_index_of_bits(int bits_per_second);

// "COM1" ... "COMY" for port index 0-5; null for any other index.
const char *port_name_of(int port_index);
// The index of a port name; -1 when it is none of the six.
int port_index_of_name(const char *name);

// The device of port index 0-5: COM1-COM4 from the fixed table, COMX and
// COMY from ports.ini read afresh. Empty, with the reason set, when the index
// is out of range or ports.ini gives no line for the port.
std::string port_device_path(int port_index);

// A port name (COM1-COM4, COMX, COMY) or a device path (starting with "/")
// as the link resolves it: the device's path, and the port index or -1 for
// a path. False, with the reason set, otherwise.
bool resolve_port(const char *port_or_path, std::string &path, int &port_index);

// ---- Why a device was not opened ------------------------------------------------

struct PortRefusal {
    int reason = 0;             // QVCOM_ERRO_*; 0 while nothing was refused
    std::string device;         // the path as given
    pid_t holder = 0;           // busy: the live process its lock file names
    std::string lock_file;      // busy: that lock file

    // A short account for the trace, e.g. "em uso: arquivo de trava
    // /run/lock/LCK..ttyS1 do processo 812".
    std::string account() const;
};

// Records a refusal as the library's last failure (reason and detail).
void set_refusal(const PortRefusal &refusal);

// ---- The open port ----------------------------------------------------------------

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort() { reset(); }
    SerialPort(SerialPort &&other) noexcept;
    SerialPort &operator=(SerialPort &&other) noexcept;
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    int get() const { return fd_.get(); }
    // Which port it is (port_identity.h), as judged before it was opened.
    const PortIdentity &identity() const { return identity_; }
    bool valid() const { return fd_.valid(); }
    explicit operator bool() const { return valid(); }

    // Gives the port back: TIOCEXCL cleared, lock files removed, closed.
    void reset();
    // Hands the descriptor (with its flock and TIOCEXCL) to the caller and
    // removes the lock files, which the library could not remove once the
    // caller closes it.
    int release_descriptor();

private:
    friend SerialPort open_serial_port(const std::string &, bool, PortRefusal &);
    posix_io::UniqueFd fd_;
    PortIdentity identity_;
    std::vector<std::string> lock_files_;  // ours, removed with the port
};

// Removes the lock file `file` only while it is still the file judged stale,
// open as `judged` (held open, its inode number cannot pass to a new file):
// a lock another program made after the judgement stays. True when removed.
bool remove_lock_if_unchanged(const std::string &file, int judged);

// Opens and takes a device as described above, changing nothing on it. On
// failure the result is empty and `refusal` says why. The descriptor is
// non-blocking; close_on_exec keeps it out of programs the process starts.
SerialPort open_serial_port(const std::string &path, bool close_on_exec, PortRefusal &refusal);

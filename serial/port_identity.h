// port_identity.h - which port a device path is: the one answer to "is this
// the same port" (notes, lock files, detection's "probed once", the console
// check, a job's record of its printer, the trace). Not installed.
//
// Principles of operation
// - A port is its character device, major:minor, whatever name reaches it:
//   /dev/ttyUSB0, a udev link such as /dev/ttyECF, a /dev/serial/by-id name
//   and --porta with any of them are one port. The canonical path (links
//   followed) stands beside it only for messages and lock file names.
// - What kind of device it is comes from its number alone, before anything
//   opens it: opening some character devices acts (a watchdog arms, a tape
//   rewinds). A port is a tty-class device (its sysfs class is "tty") or a
//   pseudo-terminal slave (a "pts" major in /proc/devices; those have no
//   sysfs entry, and the emulator and network serial servers use them).
// - The console is refused by identity: /dev/tty (5:0), /dev/console (5:1),
//   the virtual consoles (major 4, minors below 64) and every device that
//   /sys/class/tty/console/active names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

enum class PortKind {
    serial,           // a tty-class device that is no console
    pseudo_terminal,  // a pseudo-terminal slave
    console,          // the machine's console or a virtual console
    not_a_terminal,   // anything else: never opened
};

struct PortIdentity {
    dev_t device = 0;       // st_rdev; 0 for what is no character device
    std::string canonical;  // the path with every link followed
    PortKind kind = PortKind::not_a_terminal;

    unsigned major_number() const;
    unsigned minor_number() const;
    // "188:0": the identity as text, for file names and records.
    std::string key() const;
    // "/dev/ttyUSB0 (188:0)": the identity for messages and the trace.
    std::string description() const;
    bool may_be_opened() const { return kind == PortKind::serial || kind == PortKind::pseudo_terminal; }
    bool same_port(const PortIdentity &other) const { return device != 0 && device == other.device; }
};

// The identity of the device `path` leads to. nullopt, with errno set, when
// the path leads nowhere (ENOENT, EACCES, ELOOP ...). A path to something
// that is no character device (a file, a FIFO, a directory) has device 0 and
// kind not_a_terminal.
std::optional<PortIdentity> port_identity(const std::string &path);

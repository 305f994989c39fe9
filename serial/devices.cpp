// The fixed device table of ports COM1-COM4, and the test seam that can point
// it at pseudo-terminals (the tests never open the machine's own ports).
#include "ostrine.h"

#include "qvcom.h"

#include <array>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <string>

namespace {

constexpr std::array<const char *, 4> kSerialDevices = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2",
                                                         "/dev/ttyS3"};

std::mutex table_mutex;
std::array<std::string, 4> overrides;  // empty: the real device
std::atomic<long long> window_ms{0};
std::string adapter_override;  // empty: /dev; guarded by table_mutex
std::string lock_override;     // empty: /run/lock; guarded by table_mutex
std::string console_override;  // empty: the kernel's list; guarded by table_mutex

}  // namespace

std::string fixed_device_path(int port_index) {
    if (static_cast<unsigned>(port_index) >= kSerialDevices.size()) return {};
    std::lock_guard lock(table_mutex);
    const std::string &path = overrides[static_cast<unsigned>(port_index)];
    return path.empty() ? kSerialDevices[static_cast<unsigned>(port_index)] : path;
}

std::string adapter_directory() {
    std::lock_guard lock(table_mutex);
    return adapter_override.empty() ? "/dev" : adapter_override;
}

std::string lock_directory() {
    std::lock_guard lock(table_mutex);
    return lock_override.empty() ? "/run/lock" : lock_override;
}

bool lock_directory_is_private() {
    std::lock_guard lock(table_mutex);
    return !lock_override.empty();
}

std::string console_list_file() {
    std::lock_guard lock(table_mutex);
    return console_override.empty() ? "/sys/class/tty/console/active" : console_override;
}

// Why a device could not be opened, from open()'s errno: a permission
// problem is not a missing device, and the operator's remedy differs.
int open_failure_reason(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case EIO:  // a serial port whose hardware is not there
        return QVCOM_ERRO_DISPOSITIVO_AUSENTE;
    case EACCES:
    case EPERM:
    case EROFS:
        return QVCOM_ERRO_PERMISSAO;
    case EBUSY:
        return QVCOM_ERRO_PORTA_OCUPADA;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return QVCOM_ERRO_RECURSOS;
    default:
        return QVCOM_ERRO_DISPOSITIVO;
    }
}

namespace qvcom_seam {

void set_device_path(int port_index, const std::string &path) {
    if (static_cast<unsigned>(port_index) >= kSerialDevices.size()) return;
    std::lock_guard lock(table_mutex);
    overrides[static_cast<unsigned>(port_index)] = path;
}

void reset_device_table() {
    std::lock_guard lock(table_mutex);
    for (auto &path : overrides) path.clear();
}

void set_answer_window(std::chrono::milliseconds window) { window_ms = window.count(); }

std::chrono::milliseconds answer_window() { return std::chrono::milliseconds(window_ms.load()); }

void set_adapter_directory(const std::string &path) {
    std::lock_guard lock(table_mutex);
    adapter_override = path;
}

void set_lock_directory(const std::string &path) {
    std::lock_guard lock(table_mutex);
    lock_override = path;
}

void set_console_list_file(const std::string &path) {
    std::lock_guard lock(table_mutex);
    console_override = path;
}

namespace {
std::atomic<bool> full_only{false};
}

void set_full_search_only(bool only) { full_only = only; }
bool full_search_only() { return full_only.load(); }

std::atomic<void (*)(int)> port_read_hook{nullptr};

}  // namespace qvcom_seam

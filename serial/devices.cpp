// The fixed device table of ports COM1-COM4, and the test seam that can point
// it at pseudo-terminals (the tests never open the machine's own ports).
#include "ostrine.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace {

constexpr std::array<const char *, 4> kSerialDevices = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2",
                                                         "/dev/ttyS3"};

std::mutex table_mutex;
std::array<std::string, 4> overrides;  // empty: the real device
std::atomic<long long> window_ms{0};

}  // namespace

std::string fixed_device_path(int port_index) {
    if (static_cast<unsigned>(port_index) >= kSerialDevices.size()) return {};
    std::lock_guard lock(table_mutex);
    const std::string &path = overrides[static_cast<unsigned>(port_index)];
    return path.empty() ? kSerialDevices[static_cast<unsigned>(port_index)] : path;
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

}  // namespace qvcom_seam

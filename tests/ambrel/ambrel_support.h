// Helpers of the public layer's tests: a bare pseudo-terminal pair, a count
// of open descriptors, and a fixture that keeps every test off the machine's
// own serial ports.
#pragma once

#include "ostrine.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// A line with nothing on the far end unless the test plays it through master.
class PtyPair {
public:
    PtyPair() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) < 0) throw std::runtime_error("openpty");
        path_ = ::ptsname(master_);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair() {
        ::close(master_);
        ::close(slave_);
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    int master() const { return master_; }
    const std::string &path() const { return path_; }

    // Everything the far end has received: reads until the line stays quiet
    // for `quiet`.
    std::string drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) const {
        std::string bytes;
        pollfd watch{master_, POLLIN, 0};
        while (::poll(&watch, 1, static_cast<int>(quiet.count())) > 0) {
            char chunk[256];
            const ssize_t got = ::read(master_, chunk, sizeof chunk);
            if (got <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }

private:
    int master_ = -1;
    int slave_ = -1;  // held open so the master never sees a hang-up between the test's opens
    std::string path_;
};

inline int open_descriptor_count() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Runs in a private directory; ports 0-3 point at paths there that do not
// exist until a test points one at a pseudo-terminal, USB adapters are
// looked for in an empty directory of its own ("adapters"), lock files live
// in "lock" (pseudo-terminals get them too), and the consoles are those
// listed in "consoles" (none until a test writes it).
class PortsInTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        for (int port = 0; port < 4; ++port) point_port(port, missing_device(port));
        std::filesystem::create_directory(adapters());
        qvcom_seam::set_adapter_directory(adapters().string());
        std::filesystem::create_directory(locks());
        qvcom_seam::set_lock_directory(locks().string());
        qvcom_seam::set_console_list_file((dir.path() / "consoles").string());
    }
    void TearDown() override {
        qvcom_seam::reset_device_table();
        qvcom_seam::set_adapter_directory("");
        qvcom_seam::set_lock_directory("");
        qvcom_seam::set_console_list_file("");
        qvcom_seam::set_answer_window(std::chrono::milliseconds(0));
    }

    std::filesystem::path adapters() const { return dir.path() / "adapters"; }
    std::filesystem::path locks() const { return dir.path() / "lock"; }
    // An adapter named `name` (ttyUSB0, ttyACM1...) that leads to `device`.
    void plug_adapter(const std::string &name, const std::string &device) {
        std::filesystem::create_symlink(device, adapters() / name);
    }

    void point_port(int port, const std::string &path) { qvcom_seam::set_device_path(port, path); }
    std::string missing_device(int port) const {
        return (dir.path() / ("missing-ttyS" + std::to_string(port))).string();
    }

    TempDir dir;
};

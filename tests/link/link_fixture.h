// A link opened on the slave of a pseudo-terminal, with the printer emulator
// on the master, and a record of the notification function's calls.
#pragma once

#include "link_internal.h"
#include "ostrine.h"
#include "printer_emulator.h"
#include "qvcom.h"
#include "temp_dir.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The counts the link announced, in order (the notification function runs
// on the manager thread).
class Announcements {
public:
    void add(int count) {
        {
            std::lock_guard lock(mutex_);
            counts_.push_back(count);
        }
        changed_.notify_all();
    }
    // Waits until the announced counts add up to at least `bytes`.
    bool wait_total(int bytes, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::accumulate(counts_.begin(), counts_.end(), 0) >= bytes;
        });
    }
    std::vector<int> counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        counts_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> counts_;
};

inline Announcements announcements;
inline void announce(int count) { announcements.add(count); }

// Descriptors open in this process: a failed or closed link leaves none behind.
inline int open_descriptor_count() {
    int count = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

inline std::chrono::nanoseconds process_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        announcements.clear();
        dir_.write("ports.ini", printer_.slave_path() + "\n");
        // Neither the machine's consoles nor its lock files decide a test.
        qvcom_seam::set_console_list_file((dir_.path() / "no-consoles").string());
    }
    void TearDown() override {
        destruir_interface();
        qvcom_seam::set_answer_window(0ms);
        qvcom_seam::reset_device_table();
        qvcom_seam::set_console_list_file("");
    }

    int open_link(const char *port = "COMX", const char *speed = "9600") {
        return config_serial_interface(static_cast<int>(::getpid()), port, speed, announce);
    }

    // Everything waiting in the delivery pipe.
    static Bytes take_delivered() {
        Bytes all;
        unsigned char chunk[1024];
        while (const int n = receber_mensagem(chunk, sizeof chunk, 10)) all.insert(all.end(), chunk, chunk + n);
        return all;
    }

    TempDir dir_;
    emu::Printer printer_;
};

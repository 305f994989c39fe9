// Runs the real Tramelino with arguments, as a script or cron runs it: no
// terminal anywhere, standard input from /dev/null, standard output and
// standard error each into a pipe of their own, which the test reads apart.
// Optionally as an ordinary user (nobody), so a permission check holds even
// when the suite runs as root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_status.h"
#include "local_date.h"
#include "private_port_notes.h"

class PipeSession {
public:
    PipeSession(const std::string &program, const std::vector<std::string> &arguments,
                const std::filesystem::path &directory, bool as_ordinary_user = false) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
        // Everything the child needs is made before fork: between fork and
        // exec only async-signal-safe calls (the test has threads running).
        // With a /run of the test's own (see private_port_notes.h); the
        // ordinary user is taken there, after the namespace is made.
        std::vector<std::string> argument_text = run_privately(program, as_ordinary_user && geteuid() == 0 ? 65534 : -1);
        argument_text.insert(argument_text.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &a : argument_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string where = directory.string();
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            const int null = open("/dev/null", O_RDONLY);
            if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
            if (chdir(where.c_str()) < 0) _exit(126);
            // A new process group, so the test's own Ctrl-C is not the program's.
            setpgid(0, 0);
            execv(argv[0], argv.data());
            _exit(127);
        }
        *child_.slot() = pid;
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~PipeSession() {
        child_.signal(SIGKILL);  // before its pipes close on it
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
    }
    PipeSession(const PipeSession &) = delete;
    PipeSession &operator=(const PipeSession &) = delete;

    void send_signal(int signal_number) {
        child_.signal(signal_number);
    }

    // Reads both streams until the program closes them and ends; its exit
    // status, 128 + N when signal N killed it (see killed()), -1 when it is
    // still running after the timeout.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            if (!read_more(deadline)) break;
        }
        if (out_fd_ >= 0 || err_fd_ >= 0) return -1;
        return child_.reap(killed_);
    }
    bool killed() const { return killed_; }

    // Reads until standard error holds `text`; false when it does not in
    // time (or the program closed its streams first).
    bool wait_err(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (err_.find(text) == std::string::npos) {
            if ((out_fd_ < 0 && err_fd_ < 0) || !read_more(deadline)) return false;
        }
        return true;
    }

    const std::string &out() const { return out_; }
    // Standard error as the program wrote it, each line stamped with the
    // local date and time (it is no terminal) ...
    const std::string &raw_err() const { return err_; }
    // ... and what its lines say.
    const std::string &err() const {
        err_said_ = without_time_stamps(err_);
        return err_said_;
    }

private:
    bool read_more(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watch[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        const int n = poll(watch, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        drain(watch[0], out_fd_, out_);
        drain(watch[1], err_fd_, err_);
        return true;
    }
    static void drain(const pollfd &watched, int &fd, std::string &text) {
        if (fd < 0 || watched.revents == 0) return;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) return;
        if (got <= 0) {
            close(fd);
            fd = -1;
            return;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }

    Child child_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    mutable std::string err_said_;
    bool killed_ = false;
};

// Runs the real Tramelino program on a pseudo-terminal and plays its
// operator: the test reads the screen from the master side and types an
// answer only once the expected text has appeared (no sleeping and hoping).
// The terminal stays in line mode, as the console expects; echo and output
// processing are off so the screen holds exactly the bytes the program wrote.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_status.h"
#include "private_port_notes.h"

extern char **environ;

class TerminalSession {
public:
    // `uid` >= 0: the program runs as that user (the test as root), on the
    // test's terminal, as after su.
    TerminalSession(const std::string &program, const std::filesystem::path &directory,
                    const std::vector<std::string> &arguments = {}, int uid = -1) {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) < 0) throw std::runtime_error("openpty failed");
        termios settings{};
        tcgetattr(slave, &settings);
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        tcsetattr(slave, TCSANOW, &settings);
        fcntl(master_, F_SETFD, FD_CLOEXEC);

        // "reset" at exit on a dumb terminal does nothing and takes no time.
        std::vector<std::string> env_text{"TERM=dumb"};
        for (char **e = environ; *e; ++e) {
            if (std::string(*e).rfind("TERM=", 0) != 0) env_text.emplace_back(*e);
        }
        std::vector<char *> env;
        for (std::string &e : env_text) env.push_back(e.data());
        env.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&actions, slave, fd);
        posix_spawn_file_actions_addclose(&actions, slave);
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        // With a /run of the test's own: the notes the program keeps there
        // are the test's alone.
        std::vector<std::string> argument_text = run_privately(program, uid);
        argument_text.insert(argument_text.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &a : argument_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        int failed = posix_spawn(child_.slot(), argv[0], &actions, &attributes, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(slave);  // the program's end of the terminal is the program's alone
        if (failed != 0) throw std::runtime_error("cannot start " + program);
    }

    ~TerminalSession() {
        child_.signal(SIGKILL);  // before its terminal hangs up on it
        close(master_);
    }
    TerminalSession(const TerminalSession &) = delete;
    TerminalSession &operator=(const TerminalSession &) = delete;

    // Reads until `text` appears after the previous match; the match then
    // moves on past it. False when it does not appear in time.
    bool expect(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t at = screen_.find(text, cursor_);
            if (at != std::string::npos) {
                cursor_ = at + text.size();
                return true;
            }
            if (!read_more(deadline)) return false;
        }
    }

    // Typed keys; in line mode the program sees them at the line end.
    void type(const std::string &keys) {
        std::size_t done = 0;
        while (done < keys.size()) {
            ssize_t n = write(master_, keys.data() + done, keys.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("cannot type into the terminal");
            done += static_cast<std::size_t>(n);
        }
    }
    // The terminal's end-of-file key at the start of a line.
    void end_input() { type("\x04"); }
    // A signal to the program, as kill(1) sends it.
    void send_signal(int signal_number) {
        child_.signal(signal_number);
    }

    // The exit status once the program ends (its terminal closes), or -1
    // when it is still running after the timeout. A program that a signal
    // ended gives 128 + its number, as a shell shows it (see killed()).
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (read_more(deadline)) {
        }
        if (!closed_) return -1;
        return child_.reap(killed_);
    }
    // Whether a signal ended the program rather than its own exit.
    bool killed() const { return killed_; }

    const std::string &screen() const { return screen_; }
    // The program's terminal device, for a look at its settings.
    std::string terminal_path() const { return ptsname(master_); }
    // What the program wrote after the latest match.
    std::string rest() const { return screen_.substr(cursor_); }

private:
    // False at the deadline or once the program's side of the terminal is closed.
    bool read_more(std::chrono::steady_clock::time_point deadline) {
        if (closed_) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{master_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        char buffer[4096];
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) return true;
        if (got <= 0) {  // EIO: every descriptor of the slave is closed
            closed_ = true;
            return false;
        }
        screen_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int master_ = -1;
    Child child_;
    std::string screen_;
    std::size_t cursor_ = 0;
    bool closed_ = false;
    bool killed_ = false;
};

// The program a test started: its status as a shell shows it, and signals
// to it from any thread (an emulator's callback kills it mid-reading while
// the test's own thread waits for it to end).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <mutex>

class Child {
public:
    // Set once, before any other thread can see it.
    pid_t *slot() { return &pid_; }

    // kill(2) to the child while it has not been reaped; never to a process
    // that took its number afterwards.
    void signal(int signal_number) {
        std::lock_guard<std::mutex> hold(lock_);
        if (pid_ > 0) kill(pid_, signal_number);
    }

    // Waits for the child: its exit status, or 128 + N when signal N ended
    // it (`killed` then true); -1 when it cannot be waited for. It waits
    // without reaping first, so a signal sent meanwhile still finds it.
    int reap(bool &killed) {
        const pid_t pid = pid_;
        siginfo_t info{};
        if (pid <= 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) return -1;
        std::lock_guard<std::mutex> hold(lock_);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        pid_ = -1;
        killed = WIFSIGNALED(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Killed and reaped if still there: a test that fails leaves nothing.
    ~Child() {
        std::lock_guard<std::mutex> hold(lock_);
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    std::mutex lock_;
    pid_t pid_ = -1;
};

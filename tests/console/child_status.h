// The status of a program the test started, as a shell shows it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

// Waits for the child: its exit status, or 128 + N when signal N ended it
// (`killed` then true); -1 when it cannot be waited for.
inline int reap_child(pid_t pid, bool &killed) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    killed = WIFSIGNALED(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// wakeup.h - a descriptor through which one thread wakes another out of poll().
//
// An eventfd, non-blocking: signalling adds to its counter and never blocks,
// so the library's manager thread can do it from the notification function;
// the waiting thread polls it for input and drains it before it looks at what
// it was told of. A signal that comes after the drain leaves the descriptor
// readable again, so none is lost.
#pragma once

// A new wake-up descriptor (close-on-exec), or -1 when the system gives none.
int open_wakeup();
// Makes fd readable. A failure (no descriptor, the counter full) is ignored:
// whoever waits also wakes at its own deadline. Only write(2): safe in a
// signal handler.
void signal_wakeup(int fd);
// Empties fd without blocking; nothing happens for -1.
void drain_wakeup(int fd);

// The wake-up that `callback` signals whenever the library delivers bytes.
// Opened once, when the program starts, and never closed: the library's
// manager thread may call `callback` for as long as the process lives, and a
// closed number can be reused for a file. -1 when none could be opened.
int delivery_wakeup();

// An owned wake-up descriptor, closed with its owner.
class WakeUp {
public:
    WakeUp() : fd_(open_wakeup()) {}
    ~WakeUp();
    WakeUp(const WakeUp &) = delete;
    WakeUp &operator=(const WakeUp &) = delete;

    int fd() const { return fd_; }
    void signal() const { signal_wakeup(fd_); }

private:
    int fd_;
};

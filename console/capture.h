// capture.h - sending a reading's command and capturing the streamed reading.
//
// Principles of operation: the capture runs on the console's thread in
// one-second cycles. Each cycle waits in poll() on the operator's input (so
// "C" + ENTER cancels at once) and on the library's wake-up descriptor up to
// its deadline. Woken, it drains the wake-up, takes the notification (`flag`,
// set on the library's manager thread just before the wake-up is signalled),
// fetches everything that is waiting, feeds it to the ReadingParser and
// appends the text to a temporary ReadingFile at once; the end marker commits
// the file there and then. At the deadline it takes any notification that
// came without a wake-up and redraws the progress screen: once a second,
// however often bytes arrive. Cancel, silence or a file error keep the
// previous reading file untouched.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "console_io.h"

// The library as the capture uses it; the tests put a scripted printer here.
struct LinkCalls {
    std::function<int(const void *data, int length)> send;
    std::function<int(void *buffer, int capacity, int seconds)> fetch;
    std::function<int()> last_error;
    // Readable once bytes have been announced through `flag` (see wakeup.h);
    // -1: none, the bytes are then taken at the end of each cycle.
    int wakeup = -1;
};
// The serial library's QVCOM_EnviarDados, QVCOM_ObterRetorno,
// QVCOM_ObterUltimoErro, and the wake-up that `callback` signals.
LinkCalls library_link();

struct CaptureLimits {
    std::chrono::milliseconds cycle{1000};
    // A printer that accepted the command prints and reports progress while
    // it works; two minutes without a byte means it has stopped (paper out,
    // cable pulled, switched off).
    std::chrono::milliseconds silence_after_ack{120000};
    // No acknowledgement (or no link at all) and nothing received: after the
    // library's own answer window has passed, a short wait is enough.
    std::chrono::milliseconds silence_unacknowledged{10000};
    // Pause before the completion screen.
    std::chrono::milliseconds before_report{1000};
};

enum class CaptureEnd {
    completed,     // the end marker arrived; the reading file holds the text
    cancelled,     // the operator cancelled (or a signal asked the program to stop); partial text kept
    silence,       // nothing arrived for too long; partial text kept
    line_down,     // the port went away (cable or adapter pulled); partial text kept
    file_error,    // the reading file could not be created or written
};

struct CaptureResult {
    CaptureEnd end;
    bool input_open;  // false when the input ended (the program then leaves)
};

// "leituramf.txt", "leituramfd.txt", "leiturax.txt" or "leiturap.txt".
std::string reading_file_name(int entry);
// Where the text of a capture that did not complete is kept.
std::string partial_file_name(int entry);

// Sends the command for menu entry 1-6 and captures the reading into its
// file, with the progress, completion and failure screens.
CaptureResult capture_reading(Console &con, int entry, const std::string &command,
                              std::atomic<int> &flag, const LinkCalls &link,
                              const CaptureLimits &limits = {});

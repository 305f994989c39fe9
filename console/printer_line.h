// printer_line.h - the console's side of the link for a whole run.
//
// Principles of operation: one PrinterLine lives as long as the program (the
// menu) or the one job (the command line). It holds the library's calls, the
// notification count `flag` and the capture limits; it opens the link and,
// when the line dropped or the link never started, closes what is left and
// opens it again from QVCOM.ini and ports.ini. Every capture runs through it
// (see capture.h). Bytes that no capture asked for (the rest of a reading the
// printer carries on with after a cancel, say) are also taken through it, so
// the library's pipes never fill and the printer always gets its answers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

// Set by `callback` on the library's manager thread with the byte count of
// each message it delivered, before it signals delivery_wakeup(); whoever
// takes the bytes takes it with an exchange to 0.
extern std::atomic<int> flag;
// The notification function the console hands to the library.
void callback(int bytes);

// The library as the console uses it; the tests put a scripted printer here.
struct LinkCalls {
    std::function<int(const void *data, int length)> send;
    std::function<int(void *buffer, int capacity, int seconds)> fetch;
    std::function<int()> last_error;
    // Readable once bytes have been announced through `flag` (see wakeup.h);
    // -1: none, the bytes are then taken at the end of each cycle.
    int wakeup = -1;
    // Starts the link (1 started, 0 not; last_error() says why) and closes
    // it. Empty: the link is someone else's to open and close (a test that
    // scripts the printer, or one that opened the link itself).
    std::function<int()> open;
    std::function<void()> close;
};
// The serial library: QVCOM_EnviarDados, QVCOM_ObterRetorno,
// QVCOM_ObterUltimoErro, the wake-up that `callback` signals,
// QVCOM_ConfigurarInterface with `callback` and QVCOM_DestruirInterface.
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

class PrinterLine {
public:
    // `link_open`: whether the caller already opened the link (or, with no
    // open call, whether it counts as open).
    PrinterLine(LinkCalls link, CaptureLimits limits = {}, std::atomic<int> &notified = flag,
                bool link_open = false);
    ~PrinterLine() = default;
    PrinterLine(const PrinterLine &) = delete;
    PrinterLine &operator=(const PrinterLine &) = delete;

    const LinkCalls &calls() const { return link_; }
    const CaptureLimits &limits() const { return limits_; }
    std::atomic<int> &notified() { return notified_; }

    // Whether the link was opened (and not closed since).
    bool is_open() const { return open_; }

    // Opens the link, closing first whatever is left of an earlier one
    // (the port of a pulled adapter, the threads of a dropped line).
    // QVCOM.ini and ports.ini are read afresh. False when it could not
    // open: failure_reason() says why, as at start-up.
    bool reopen();
    // The library's reason (QVCOM_ERRO_*) for the last failed opening.
    int failure_reason() const { return failure_reason_; }
    // Closes the link if it is open.
    void close();

private:
    LinkCalls link_;
    const CaptureLimits limits_;
    std::atomic<int> &notified_;
    bool open_;
    int failure_reason_ = 0;
};

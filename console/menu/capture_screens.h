// capture_screens.h - the capture as the operator sees it in the menu.
#pragma once

#include <atomic>
#include <string>

#include "core/capture.h"
#include "menu/terminal.h"

// The menu's face: the progress, completion and failure screens on the
// console, "C" + ENTER cancels, an ENTER wait after the end screen.
class CaptureScreens : public CaptureView {
public:
    explicit CaptureScreens(Console &con);

    bool input_open() const { return input_open_; }

    int operator_descriptor() override;
    bool operator_pending() override;
    bool operator_cancels() override;
    void progress(const CaptureStatus &status) override;
    void completed(const CaptureStatus &status, const CaptureResult &result) override;
    void interrupted(const CaptureStatus &status, const CaptureResult &result) override;
    void file_failure(const CaptureStatus &status, const CaptureResult &result) override;
    void not_sent(const CaptureStatus &status, const CaptureResult &result) override;
    void waiting_for_earlier(const EarlierReadingStatus &status) override;
    bool printer_gave_up_earlier() override;

private:
    // The trail's warnings, then the ENTER wait.
    void finish_screen(const CaptureResult &result);

    Console &con_;
    bool input_open_ = true;
    std::string typed_;  // the operator's line so far, until its end
};

// The menu's face on a line of its own: for the tests and benchmarks that
// open (or script) the link themselves.
CaptureResult capture_reading(Console &con, int entry, const std::string &command, std::atomic<int> &flag,
                              const LinkCalls &link, const CaptureLimits &limits = {});
// The menu's face on the program's line.
CaptureResult capture_reading(Console &con, PrinterLine &line, int entry, const std::string &command);

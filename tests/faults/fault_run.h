// fault_run.h - one capture through the real path under injected faults, and
// the invariants every such capture must keep.
//
// A run builds, in a private directory: the emulated printer with its fault
// modes, the wire tap in front of it, QVCOM.ini and ports.ini naming the tap
// (COMX), a previous reading file, and the link started by
// QVCOM_ConfigurarInterface with the console's own notification function.
// Then the console's capture function runs with the library's QVCOM_ calls
// and shortened limits, an operator who may cancel, and a watchdog that ends
// the process if the capture never returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/capture.h"
#include "line_tap.h"
#include "printer_emulator.h"
#include "reading_oracle.h"

namespace faults {

// How a capture may end under a fault.
enum class Expect {
    completes,         // the reading arrives whole
    ends_by_itself,    // the silence limit ends it
    cancelled,         // the operator ends it
    line_drops,        // the port goes away and the capture ends at once
    refused,           // the printer refuses the command and the capture ends at once
    completes_or_ends  // either of the first two (random faults), or cancelled when the operator cancels
};

// The host stops taking the printer's bytes (a stopped process, a paused
// machine): once the printer's frame `at_frame` (counted on the line, but
// not the copies that came during earlier stops) is complete, the link's
// receive thread does not read for `for_`,
// and then until the printer's next copy has reached the port. Longer than
// the printer's wait for an answer, the stop makes it resend.
struct HostStall {
    std::size_t at_frame = 0;
    std::chrono::milliseconds for_{0};
};

struct RunSetup {
    int entry = 5;
    std::string command = "*15|TXT|CPWIN";
    emu::ReadingOptions reading;
    std::vector<emu::Answer> command_answers;  // the printer's answers to the command, then ACK
    bool command_refused = false;              // the answers above refuse it: no reading follows
    bool operator_cancels = false;             // "C" + ENTER once the printer has stopped sending
    CaptureLimits limits;
    std::chrono::milliseconds answer_window{300};  // the library's wait for the printer's answer
    std::vector<HostStall> host_stalls;            // in the order of their frames
};

// Limits and timeouts that keep a run to a few seconds. The printer waits
// 500 ms for each answer, far above the link's reply time; the capture gives
// up after 3 s of silence, far above the printer's longest pause while it
// still works (three unanswered sends, or a trickled frame).
RunSetup fast_setup();

// How long a run may take when nothing hangs, worked out from its set-up: a
// watchdog past these limits reports a hang, and only a real one.
struct RunBounds {
    // From the send of the command to the capture's return, when every
    // frame of the reading costs the printer all of its sends.
    std::chrono::milliseconds whole{0};
    // From the moment the printer stops sending (or refuses the command) to
    // the capture's return: its own limits, then the silence limits.
    std::chrono::milliseconds after_printer{0};
};
// `stream_size`: the message bytes of the reading the printer will stream.
RunBounds run_bounds(const RunSetup &setup, std::size_t stream_size);

struct RunResult {
    CaptureResult capture{};
    std::string screen;
    std::optional<std::string> reading_file;  // nullopt when absent
    std::optional<std::string> partial_file;
    std::string expected_text;               // what the printer meant
    std::vector<std::uint8_t> intended;      // the records it meant to send
    std::vector<emu::ReadingReport> reports;
    std::size_t command_sends = 0;           // frames the host sent
    TapRecord tap;
    Judgement judgement;
    std::chrono::milliseconds took{0};
    RunBounds bounds;
    // From the moment the printer stopped sending (or, with no reading, the
    // send) to the end of the capture.
    std::chrono::milliseconds dead_wall{0};
    std::chrono::milliseconds dead_cpu{0};
};

inline const std::string kPreviousReading = "LEITURA ANTERIOR, COMPLETA\r\n";

// Runs one capture; fatal gtest failures when the set-up itself fails.
RunResult run_capture(const RunSetup &setup);

// The invariants, with gtest assertions. `forgery_possible`: the faults can
// make the line pass off something as a frame that the printer did not send
// that way (bit flips, noise holding control bytes).
void check_invariants(const RunSetup &setup, const RunResult &run, Expect expect, bool forgery_possible);

// A few lines that describe a run, for failure messages.
std::string describe(const RunResult &run);

}  // namespace faults

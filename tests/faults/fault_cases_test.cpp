// Captures through the real path (console capture, QVCOM_ calls, link, pty)
// while the emulated printer injects one kind of fault each. Every run keeps
// the invariants of fault_run.h; each case also shows that its fault really
// reached the line, since a run that injected nothing would prove nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "fault_run.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

struct FaultCase {
    const char *name;
    void (*inject)(RunSetup &);
    Expect expect;
    bool forgery_possible;
    const char *evidence;  // what shows the fault happened
    bool (*injected)(const RunResult &);
};

std::ostream &operator<<(std::ostream &out, const FaultCase &c) { return out << c.name; }

const emu::ReadingReport &printer_report(const RunResult &run) {
    static const emu::ReadingReport none;
    return run.reports.empty() ? none : run.reports.front();
}

bool screen_says(const RunResult &run, const char *text) { return run.screen.find(text) != std::string::npos; }

const FaultCase kCases[] = {
    {"clean_line", [](RunSetup &) {}, Expect::completes, false, "every frame acknowledged at its first send",
     [](const RunResult &r) {
         return printer_report(r).frames > 1 && printer_report(r).sends == printer_report(r).frames;
     }},

    // NAK storms: bursts of lone NAKs between the printer's frames (no send
    // of ours is waiting for them), and the printer refusing our command.
    {"nak_storms_between_frames", [](RunSetup &s) { s.reading.faults.nak_burst_rate = 1.0; }, Expect::completes,
     false, "three or more lone NAKs per frame",
     [](const RunResult &r) { return r.tap.lone_naks >= 3 * printer_report(r).frames; }},
    {"command_refused_twice_then_taken",
     [](RunSetup &s) { s.command_answers = {emu::Answer::Nak, emu::Answer::Nak}; }, Expect::completes, false,
     "the command sent three times", [](const RunResult &r) { return r.command_sends == 3; }},
    {"command_refused_three_times",
     [](RunSetup &s) {
         s.command_answers = {emu::Answer::Nak, emu::Answer::Nak, emu::Answer::Nak};
         s.command_refused = true;
     },
     Expect::refused, false, "three sends, no reading, the refusal on the screen",
     [](const RunResult &r) {
         return r.command_sends == 3 && r.reports.empty() &&
                screen_says(r, "Leitura nao realizada: o ECF recusou o comando");
     }},
    {"command_never_answered",
     [](RunSetup &s) {
         s.command_answers = {emu::Answer::Silent};
         s.command_refused = true;
     },
     Expect::ends_by_itself, false, "one send, no reading, the silence on the screen",
     [](const RunResult &r) {
         return r.command_sends == 1 && r.reports.empty() &&
                screen_says(r, "O ECF nao confirmou o comando: o ECF nao respondeu a tempo.");
     }},

    // Corrupted checksums: the link answers NAK and the printer resends.
    {"corrupt_checksums_resent",
     [](RunSetup &s) {
         s.reading.faults.corrupt_rate = 0.5;
         s.reading.faults.corrupt_sends = 2;
     },
     Expect::completes, false, "NAKs from the link", [](const RunResult &r) { return printer_report(r).naks >= 2; }},
    {"corrupt_checksums_beyond_resends",
     [](RunSetup &s) {
         s.reading.faults.corrupt_rate = 0.1;
         s.reading.faults.corrupt_sends = 3;
     },
     Expect::ends_by_itself, false, "the printer gave the reading up halfway",
     [](const RunResult &r) { return printer_report(r).ended_by == "gave up" && printer_report(r).frames_acked > 0; }},

    // Line noise between frames; with control bytes in it, noise can swallow
    // the next frame's start (NAK, resend) or even form a frame of its own.
    {"line_noise_between_frames", [](RunSetup &s) { s.reading.faults.garbage_rate = 1.0; }, Expect::completes, false,
     "noise bytes between frames", [](const RunResult &r) { return r.tap.noise_bytes > 100; }},
    {"line_noise_with_control_bytes",
     [](RunSetup &s) {
         s.reading.faults.garbage_rate = 1.0;
         s.reading.faults.garbage_control_bytes = true;
         s.reading.max_sends = 6;
     },
     Expect::completes_or_ends, true, "noise, and frames it spoilt",
     [](const RunResult &r) { return r.tap.noise_bytes > 100 && printer_report(r).naks > 0; }},

    // Random bit flips on every byte of the printer's frames. A flip inside
    // a frame's bounds changes one byte by a power of two below 256, so the
    // sum always changes: NAK. Flips that move a bound, or two that cancel,
    // can slip through the one-byte sum; the invariants name those.
    {"random_bit_flips",
     [](RunSetup &s) {
         s.reading.faults.bit_flip_rate = 0.002;
         s.reading.max_sends = 10;
     },
     Expect::completes_or_ends, true, "frames refused or lost",
     [](const RunResult &r) { return printer_report(r).naks + printer_report(r).timeouts > 0; }},

    {"frames_over_1200_bytes", [](RunSetup &s) { s.reading.faults.oversize_rate = 0.5; }, Expect::completes, false,
     "overlong frames dropped", [](const RunResult &r) { return r.tap.dropped_oversize > 0; }},
    {"ack_byte_inside_a_frame", [](RunSetup &s) { s.reading.faults.ack_inside_rate = 0.1; }, Expect::completes,
     false, "frames broken off, unanswered, resent",
     [](const RunResult &r) { return r.tap.dropped_by_control > 0 && printer_report(r).timeouts > 0; }},

    // One byte every 100 ms: a small reading in small frames, few of them
    // trickled, so the case stays short.
    {"trickle_one_byte_every_100ms",
     [](RunSetup &s) {
         s.reading.text_size = 200;
         s.reading.frame_size = 8;
         s.reading.faults.trickle_rate = 0.02;
     },
     Expect::completes, false, "bytes 100 ms apart inside frames",
     [](const RunResult &r) { return r.tap.slow_bytes >= 5; }},

    {"silence_in_the_middle",
     [](RunSetup &s) {
         s.reading.faults.silence_at_frame = 3;
         s.reading.faults.silence_for = 1500ms;
     },
     Expect::completes, false, "1.5 s without a byte",
     [](const RunResult &r) { return r.tap.longest_quiet >= 1400ms; }},
    {"silence_for_good",
     [](RunSetup &s) {
         s.reading.faults.silence_at_frame = 3;
         s.reading.faults.silence_for = emu::kForever;
     },
     Expect::ends_by_itself, false, "the printer stopped at frame 3",
     [](const RunResult &r) { return printer_report(r).ended_by == "silence" && printer_report(r).frames_acked == 3; }},
    {"silence_then_operator_cancels",
     [](RunSetup &s) {
         s.reading.faults.silence_at_frame = 3;
         s.reading.faults.silence_for = emu::kForever;
         s.operator_cancels = true;
     },
     Expect::cancelled, false, "the printer stopped at frame 3",
     [](const RunResult &r) { return printer_report(r).ended_by == "silence" && printer_report(r).frames_acked == 3; }},
    // The host stops taking bytes (a stopped process, a paused machine) for
    // longer than the printer waits for an answer: the printer resends, and
    // the copies that reached the port before the answer get no answer and
    // no place in the file.
    {"host_stops_past_the_resend_time",
     [](RunSetup &s) {
         s.reading.max_sends = 4;
         s.host_stalls = {{2, 800ms}, {6, 1300ms}, {9, 600ms}};
     },
     Expect::completes, false, "the printer resent, and the copies were covered by one ACK",
     [](const RunResult &r) { return printer_report(r).timeouts >= 3 && r.tap.covered_after_ack >= 3; }},
    // ... while the frame waiting is one the line damaged: the good copy
    // sent before our NAK is covered by it, and the send after it delivered.
    {"host_stops_while_a_damaged_frame_waits",
     [](RunSetup &s) {
         s.reading.faults.corrupt_rate = 1.0;  // every frame's first send is damaged: even frames on the line
         s.reading.max_sends = 5;
         s.host_stalls = {{2, 700ms}, {8, 700ms}};
     },
     Expect::completes, false, "good copies covered by the NAK of a damaged one",
     [](const RunResult &r) { return printer_report(r).timeouts >= 2 && r.tap.covered_after_nak >= 2; }},
    {"hangup_in_the_middle", [](RunSetup &s) { s.reading.faults.hangup_at_frame = 3; }, Expect::line_drops,
     false, "the line closed halfway through frame 3",
     [](const RunResult &r) {
         return printer_report(r).ended_by == "hangup" && printer_report(r).frames_acked == 3 && r.tap.printer_hung_up;
     }},
};

class FaultInjection : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjection, CaptureKeepsItsInvariants) {
    const FaultCase &c = GetParam();
    RunSetup setup = fast_setup();
    c.inject(setup);
    const RunResult run = run_capture(setup);
    std::printf("%s", describe(run).c_str());
    EXPECT_TRUE(c.injected(run)) << "the fault did not show (" << c.evidence << ")\n" << describe(run);
    check_invariants(setup, run, c.expect, c.forgery_possible);
}

INSTANTIATE_TEST_SUITE_P(Line, FaultInjection, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults

// The soak: many captures, each under a random mix of faults drawn from one
// seed, all held to the invariants of fault_run.h. The normal suite runs a
// few rounds; tools/soak.sh runs as many as asked, from any seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "draw.h"
#include "fault_run.h"
#include "soak_options.h"

namespace faults {
namespace {

using namespace std::chrono_literals;


// One round of the soak: the setup drawn from its seed, whether a damaged frame could pass the
// one-byte sum, and a readable summary of what was drawn, used in the trace and the printout.
struct SoakRound {
    RunSetup setup;
    // True when the noise may carry control bytes or bits may flip; check_invariants is told so
    // that a forged frame with a right sum is not held against the link.
    bool forgery_possible = false;
    std::string summary;
};

// Picked by setup.entry as kCommands[entry - 1], so entry 1 sends the first command and entry 6
// the last.
const char *const kCommands[] = {"*17|0001|0120|C|TXT|CPWIN",   "*18|01/03/2024|31/03/2024|S|TXT|CPWIN",
                                 "*44|000100|000180|0|TXT|CPWIN", "*45|01/03/2024|02/03/2024|TXT|CPWIN",
                                 "*15|TXT|CPWIN",                 "*19|TXT|CPWIN"};

// Everything but the trickle, which is slow by nature and has its own case.
SoakRound draw_round(std::uint64_t seed) {
    // Every value below comes from d in the order written; the rerun hint relies on one seed
    // drawing the same round again.
    Draw d(seed);
    SoakRound round;
    std::ostringstream s;
    RunSetup &setup = round.setup;
    // Starts from the fast setup and overrides only what is drawn here.
    setup = fast_setup();
    // The printer's longest pause while it still works is four unanswered
    // sends or a pause of up to 800 ms plus those: the silence limit stays
    // above both.
    setup.limits.silence_after_ack = 4s;
    setup.entry = static_cast<int>(d.between(1, 6));
    setup.command = kCommands[setup.entry - 1];
    emu::ReadingOptions &r = setup.reading;
    r.seed = d.next();
    r.text_size = d.between(300, 6000);
    static constexpr std::size_t kFrameSizes[] = {16, 64, 128, 256, 400, 600};
    // One of the six sizes, by an index drawn from 0 to 5.
    r.frame_size = kFrameSizes[d.between(0, 5)];
    r.run_length = d.chance(0.7);
    r.progress_records = d.chance(0.8);
    r.crlf = d.chance(0.5);
    r.max_sends = static_cast<int>(d.between(3, 4));
    s << "entry " << setup.entry << ", text " << r.text_size << ", frames of " << r.frame_size << ", sends "
      << r.max_sends;

    emu::Faults &f = r.faults;
    f.seed = d.next();
    // Each fault is drawn on its own chance, so a round may have none, one or several; each one
    // drawn appends itself to the summary.
    if (d.chance(0.3)) {
        f.corrupt_rate = d.rate(0.05, 0.3);
        f.corrupt_sends = static_cast<int>(d.between(1, 2));
        s << ", corrupt " << f.corrupt_rate << "x" << f.corrupt_sends;
    }
    if (d.chance(0.3)) {
        f.nak_burst_rate = d.rate(0.1, 1.0);
        s << ", NAK bursts " << f.nak_burst_rate;
    }
    if (d.chance(0.3)) {
        f.garbage_rate = d.rate(0.1, 1.0);
        f.garbage_control_bytes = d.chance(0.5);
        // Or-ed in, so a forgery flag set by an earlier fault is never cleared.
        round.forgery_possible |= f.garbage_control_bytes;
        s << ", noise " << f.garbage_rate << (f.garbage_control_bytes ? " with control bytes" : "");
    }
    if (d.chance(0.25)) {
        f.bit_flip_rate = d.rate(0.0002, 0.002);
        round.forgery_possible = true;
        s << ", bit flips " << f.bit_flip_rate;
    }
    if (d.chance(0.2)) {
        f.oversize_rate = d.rate(0.05, 0.3);
        s << ", oversize " << f.oversize_rate;
    }
    if (d.chance(0.2)) {
        f.ack_inside_rate = d.rate(0.05, 0.3);
        s << ", ACK inside " << f.ack_inside_rate;
    }
    // Both are drawn whether or not an ending is chosen, so the draws after them take the same
    // turn in every round.
    const std::size_t at_frame = d.between(0, 4);
    // Bands of ending: below 0.10 a pause of 200 to 800 ms, to 0.18 silence for good, to 0.24
    // silence that the operator cancels, to 0.30 a hangup; above 0.30 none.
    const double ending = d.rate(0, 1);
    if (ending < 0.10) {
        f.silence_at_frame = at_frame;
        f.silence_for = std::chrono::milliseconds(d.between(200, 800));
        s << ", pause of " << f.silence_for.count() << " ms at frame " << at_frame;
    } else if (ending < 0.18) {
        f.silence_at_frame = at_frame;
        f.silence_for = emu::kForever;
        s << ", silent from frame " << at_frame;
    } else if (ending < 0.24) {
        f.silence_at_frame = at_frame;
        f.silence_for = emu::kForever;
        setup.operator_cancels = true;
        s << ", silent from frame " << at_frame << ", operator cancels";
    } else if (ending < 0.30) {
        f.hangup_at_frame = at_frame;
        s << ", hangup at frame " << at_frame;
    }
    // The host stopped at random moments for longer than the printer waits
    // for an answer: the printer resends, and nothing may be doubled.
    if (d.chance(0.35)) {
        // Stall positions add up, and the increment at the end of the loop keeps them strictly
        // rising, so no two stalls land on the same frame.
        std::size_t at = 0;
        const auto stops = d.between(1, 3);
        s << ", host stops";
        for (std::uint64_t k = 0; k < stops; ++k) {
            at += d.between(0, 6);
            const auto wait = r.answer_timeout.count();
            // Between 1.1 and 2.6 times the printer's answer timeout; a 500 ms timeout gives 550
            // to 1300 ms. Integer division rounds both bounds down.
            const std::chrono::milliseconds length(d.between(wait * 11 / 10, wait * 26 / 10));
            setup.host_stalls.push_back({at, length});
            s << " " << length.count() << " ms at frame " << at << (k + 1 < stops ? "," : "");
            ++at;
        }
    }
    round.summary = s.str();
    return round;
}

TEST(Soak, MixedFaults) {
    const SoakOptions &options = soak_options();
    RecordProperty("soak_seed", std::to_string(options.seed));
    RecordProperty("soak_rounds", options.rounds);
    std::size_t completed = 0, undetectable = 0;
    for (int i = 0; i < options.rounds; ++i) {
        // Round i uses seed + i, the same seed the rerun line names, so the round can be run
        // alone.
        const std::uint64_t seed = options.seed + static_cast<std::uint64_t>(i);
        const SoakRound round = draw_round(seed);
        const std::string rerun = "soak round " + std::to_string(i) + ", seed " + std::to_string(seed) + " (" +
                                  round.summary + "); alone: tools/soak.sh 1 " + std::to_string(seed);
        SCOPED_TRACE(rerun);
        const RunResult run = run_capture(round.setup);
        // Failures are recorded through gtest rather than thrown, so the printout below still runs
        // for a failing round.
        check_invariants(round.setup, run, Expect::completes_or_ends, round.forgery_possible);
        const bool done = run.capture.end == CaptureEnd::completed;
        // Any of these counts means a frame the sum could not catch was accepted; those rounds are
        // counted and described but not failed here.
        const bool unseen = run.judgement.damaged_accepted > 0 || run.judgement.duplicated > 0 ||
                            run.judgement.skipped > 0;
        completed += done;
        undetectable += unseen;
        // The note picks by completion first and then by whether the reading file equals the
        // printer's text.
        const char *note = !unseen ? ""
                           : !done ? " (a damaged frame passed the sum; the reading did not complete)"
                           : run.reading_file == std::optional<std::string>(run.expected_text)
                               ? " (a damaged frame passed the sum; the text came out right)"
                               : " (a damaged frame passed the sum; the file differs from the printer's text)";
        std::printf("[soak] seed %llu: %s -> %s in %lld ms (bound %lld s)%s\n",
                    static_cast<unsigned long long>(seed), round.summary.c_str(), done ? "completed" : "ended",
                    static_cast<long long>(run.took.count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(run.bounds.whole).count()),
                    note);
        if (unseen) std::printf("%s", describe(run).c_str());
        std::fflush(stdout);
        // The first failing round stops the loop, so the last rerun line printed is the round to
        // reproduce.
        if (HasFailure()) {
            std::printf("[soak] FAILED at %s\n", rerun.c_str());
            break;
        }
    }
    // Totals for the whole run; they are also stored as test properties.
    std::printf("[soak] %d rounds from seed %llu: %zu completed, %zu with damage the one-byte sum cannot see\n",
                options.rounds, static_cast<unsigned long long>(options.seed), completed, undetectable);
    RecordProperty("soak_completed", static_cast<int>(completed));
    RecordProperty("soak_undetectable", static_cast<int>(undetectable));
}

}  // namespace
}  // namespace faults

// parts_bench - a long reading taken in parts beside the same range taken in
// one reading, through the real program against the emulated printer paced
// at the line rate: the whole time of each, and every gap between parts
// (the end marker of a part on the line to the next part's command on the
// line, both seen by the printer). Prints rows of the Markdown table on
// stdout (tools/bench.sh adds the header), details on stderr; exit status 1
// on a broken run (a wrong file, a failed run).
//
//   parts_bench [--short]
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_report.h"
#include "cli/command_line.h"
#include "emulator_internal.h"  // split_into_frames: the wire bytes of a reading
#include "menu/prompts.h"
#include "program_runs.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Timed {
    double seconds = 0;        // the program's whole run
    std::size_t bytes = 0;     // the reading file's bytes
    std::string text;
};

}  // namespace

int main(int argc, char **argv) {
    const std::optional<bool> option = short_run_option(argc, argv, "parts_bench");
    if (!option) return 2;
    const bool short_run = *option;
    try {
        const speed_t speed = short_run ? B115200 : B9600;
        const unsigned rate = short_run ? 115200 : 9600;
        const std::size_t parts = short_run ? 4 : 20;
        const unsigned per_part = short_run ? 2 : 5;
        const std::string last = std::to_string(parts * per_part);

        emu::ReadingOptions reading;
        reading.seed = 15;
        reading.history_days = 80;
        emu::Printer printer(emu::Options{.speed = speed, .paced = true});
        printer.enable_readings(reading);
        CommandTimes command_times(printer);

        TempDir dir;
        auto take = [&](const fs::path &where, const std::vector<std::string> &arguments) {
            Timed timed;
            timed.seconds = run_program(printer, rate, where, arguments, std::chrono::minutes(10));
            timed.text = file_text(where / (arguments[0] == "mfd-coo" ? "leituramfd.txt" : "leituramf.txt"));
            timed.bytes = timed.text.size();
            return timed;
        };

        const std::vector<std::string> one_shot_args{"mfd-coo", "1", last, "0"};
        std::vector<std::string> job_args = one_shot_args;
        job_args.insert(job_args.end(), {"--partes", std::to_string(per_part)});
        const Timed one = take(dir.path() / "one-shot", one_shot_args);
        printer.clear_records();
        command_times.clear();
        const Timed job = take(dir.path() / "parts", job_args);

        // Both files are what the printer sent.
        const Job whole = parse_command_line(one_shot_args, QV_Getdataatual);
        require(one.text == printer.expected_reading(whole.command), "the one-shot reading file is wrong");
        const Job parsed = parse_command_line(job_args, QV_Getdataatual);
        require(parsed.parts.has_value() && parsed.parts->count() == parts, "the job's plan");
        std::string expected;
        for (std::size_t k = 0; k < parts; ++k) expected += printer.expected_reading(parsed.parts->part(k).command);
        require(job.text == expected, "the stitched reading is not the concatenation of the parts");

        // The reports of the job's readings (the one-shot's came first).
        const std::vector<emu::ReadingReport> reports = printer.reading_reports();
        require(reports.size() > parts, "one reading a part after the one-shot");
        const std::vector<Clock::time_point> commands = command_times.taken();
        require(commands.size() == parts, "one command a part");
        const std::vector<double> gaps = gaps_ms(reports, commands, "part");
        std::vector<double> sorted = gaps;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2], worst = sorted.back();

        // Bytes on the line, as the printer frames each reading: every part is
        // a reading of its own and carries the printer's heading and closing
        // lines, which the one-shot reading sends once.
        auto wire_bytes = [&](const std::string &command) {
            std::size_t total = 0;
            for (const auto &frame : emu::detail::split_into_frames(printer.reading_stream(command), reading.frame_size,
                                                                    reading.run_length))
                total += frame.size();
            return total;
        };
        std::size_t job_wire = 0;
        for (std::size_t k = 0; k < parts; ++k) job_wire += wire_bytes(parsed.parts->part(k).command);
        const std::size_t one_wire = wire_bytes(whole.command);
        const double ratio = job.seconds / one.seconds;
        const double per_byte = (job.seconds / static_cast<double>(job_wire)) /
                                (one.seconds / static_cast<double>(one_wire));
        std::fprintf(stderr,
                     "parts: one-shot %.2f s for %zu bytes of text, %zu on the line; %zu parts %.2f s for %zu bytes "
                     "of text, %zu on the line; gaps (ms):",
                     one.seconds, one.bytes, one_wire, parts, job.seconds, job.bytes, job_wire);
        for (double g : gaps) std::fprintf(stderr, " %.1f", g);
        std::fprintf(stderr, "\n");
        print_row(sprint("Long reading in %zu parts at %u bit/s paced (detail tape COO 1-%s, %u a part, real program): "
                         "gap from a part's end marker to the next part's command on the line (%zu gaps)",
                         parts, rate, last.c_str(), per_part, gaps.size()),
                  sprint("p50 %.1f ms, max %.1f ms", median, worst), "< 100 ms", yes_no(worst < 100));
        print_row(sprint("Long reading in %zu parts at %u bit/s paced beside the one-shot reading of the same range, "
                         "same run: whole time, and time per byte the printer puts on the line",
                         parts, rate),
                  sprint("parts %.1f s, one-shot %.1f s: %.3fx as run, %.3fx per byte on the line (the parts' "
                         "readings put %.1f %% more bytes on the line: each has the printer's heading and closing "
                         "lines)",
                         job.seconds, one.seconds, ratio, per_byte,
                         100.0 * (static_cast<double>(job_wire) / static_cast<double>(one_wire) - 1)),
                  "≤ 1.02x per byte", yes_no(per_byte <= 1.02));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "parts_bench: broken run: %s\n", error.what());
        return 1;
    }
    return 0;
}

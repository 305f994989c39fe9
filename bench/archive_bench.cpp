// archive_bench - a printer's archive beside its four readings taken one by
// one with the ordinary commands, in one run, through the real program
// against the emulated printer paced at the line rate: the archive's whole
// time against the sum of the four, and every gap between two readings of
// the archive (a reading's end marker on the line to the next command on
// the line, both seen by the printer). Prints rows of the Markdown table on
// stdout (tools/bench.sh adds the header), details on stderr; exit status 1
// on a broken run (a wrong file, a failed run).
//
//   archive_bench [--short]
#include <termios.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_report.h"
#include "program_runs.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

int main(int argc, char **argv) {
    const std::optional<bool> option = short_run_option(argc, argv, "archive_bench");
    if (!option) return 2;
    const bool short_run = *option;
    try {
        // A year of history (from 03/02/2020, Mondays to Saturdays); --short: six weeks.
        const std::size_t days = short_run ? 36 : 310;
        const std::string first = "03/02/2020", last = short_run ? "14/03/2020" : "31/01/2021";
        const std::string days_mf = "31", days_mfd = short_run ? "7" : "14";
        const unsigned rate = 115200;

        emu::ReadingOptions reading;
        reading.seed = 23;
        reading.history_days = days;
        emu::Printer printer(emu::Options{.speed = B115200, .paced = true});
        printer.enable_readings(reading);
        CommandTimes command_times(printer);

        TempDir dir;
        auto take = [&](const fs::path &where, const std::vector<std::string> &arguments) {
            return run_program(printer, rate, where, arguments, std::chrono::minutes(30));
        };

        // One by one, each in its own directory, as a technician would.
        const std::vector<std::pair<std::vector<std::string>, std::string>> alone{
            {{"leitura-x"}, "leiturax.txt"},
            {{"leitura-parametros"}, "leiturap.txt"},
            {{"mf-data", first, last, "--partes", days_mf}, "leituramf.txt"},
            {{"mfd-data", first, last, "--partes", days_mfd}, "leituramfd.txt"},
        };
        double sum = 0;
        std::vector<std::string> texts;
        for (std::size_t k = 0; k < alone.size(); ++k) {
            const fs::path where = dir.path() / ("alone" + std::to_string(k));
            sum += take(where, alone[k].first);
            texts.push_back(file_text(where / alone[k].second));
        }
        printer.clear_records();
        command_times.clear();
        const double archive =
            take(dir.path() / "archive", {"arquivo", first, last, "--dias-mf", days_mf, "--dias-mfd", days_mfd});
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < alone.size(); ++k) {
            require(file_text(dir.path() / "archive" / "arquivo" / alone[k].second) == texts[k],
                    alone[k].second + " of the archive differs from the same reading taken alone");
            bytes += texts[k].size();
        }

        // Every gap between two readings of the archive.
        const std::vector<emu::ReadingReport> reports = printer.reading_reports();
        const std::vector<Clock::time_point> commands = command_times.taken();
        // The reports of the archive's readings (those taken alone came first).
        require(reports.size() >= commands.size() && commands.size() >= 4, "one reading a command");
        std::vector<double> gaps = gaps_ms(reports, commands, "reading");
        std::fprintf(stderr, "archive: gaps (ms), in order:");
        for (double g : gaps) std::fprintf(stderr, " %.1f", g);
        std::fprintf(stderr, "\n");
        std::sort(gaps.begin(), gaps.end());
        const double median = gaps[gaps.size() / 2], worst = gaps.back();
        const double ratio = archive / sum;
        std::fprintf(stderr, "archive: %.2f s, the four readings one by one %.2f s, %zu bytes, %zu commands\n", archive,
                     sum, bytes, commands.size());
        print_row(sprint("Archive at %u bit/s paced (history of %zu working days, %s-%s, fiscal memory in parts of %s "
                         "days, detail tape of %s, real program): gap from a reading's end marker to the next "
                         "command on the line (%zu gaps)",
                         rate, days, first.c_str(), last.c_str(), days_mf.c_str(), days_mfd.c_str(), gaps.size()),
                  sprint("p50 %.1f ms, max %.1f ms", median, worst), "< 100 ms", yes_no(worst < 100));
        print_row(sprint("Archive beside its four readings taken one by one with the ordinary commands, same run "
                         "(%zu bytes of readings, %zu commands)",
                         bytes, commands.size()),
                  sprint("archive %.1f s, one by one %.1f s: %.3fx", archive, sum, ratio), "≤ 1.02x",
                  yes_no(ratio <= 1.02));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "archive_bench: broken run: %s\n", error.what());
        return 1;
    }
    return 0;
}

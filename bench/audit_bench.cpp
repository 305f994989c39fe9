// The audit trail's cost at the end of a completed reading: the SHA-256, the
// checksum file, the history copy and the log line, each synced, in the
// working directory's file system. Paid once per reading, after the reading
// file is committed.
#include <algorithm>
#include <vector>

#include "core/audit.h"
#include "bench_report.h"
#include "link_bench.h"
#include "temp_dir.h"

void measure_audit(bool short_run) {
    const std::vector<std::size_t> sizes =
        short_run ? std::vector<std::size_t>{200 * 1000} : std::vector<std::size_t>{200 * 1000, 10 * 1000 * 1000};
    const int runs = short_run ? 3 : 9;
    for (std::size_t size : sizes) {
        TempDir dir;
        std::string reading(size, ' ');
        for (std::size_t i = 0; i < size; ++i) reading[i] = static_cast<char>('A' + i % 23);
        dir.write("leituramf.txt", reading);
        const std::string sha256 = sha256_hex(reading);
        CaptureAudit capture;
        capture.command = "*17|0000|9999|C|TXT|CPWIN";
        capture.outcome = "concluida";
        capture.completed = true;
        capture.text_bytes = size;
        capture.file = "leituramf.txt";
        std::vector<double> ms;
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            const AuditReport report = record_capture(capture, std::time(nullptr));
            ms.push_back(seconds_between(start, Clock::now()) * 1000);
            require(report.warnings.empty(), "the audit trail reported a problem");
            require(report.sha256 == sha256, "the audit trail's SHA-256 is wrong");
            require(dir.read(report.history_copy) == reading, "the history copy differs from the reading");
        }
        std::sort(ms.begin(), ms.end());
        const double median = ms[ms.size() / 2];
        std::fprintf(stderr, "audit trail of a %zu-byte reading: %d runs, %.1f .. %.1f ms\n", size, runs, ms.front(),
                     ms.back());
        print_row(sprint("Audit trail of a completed reading (SHA-256, checksum file, history copy, log line; "
                         "synced), %zu KB (%d runs)",
                         size / 1000, runs),
                  sprint("median %.1f ms (%.0f MB/s)", median, static_cast<double>(size) / 1e3 / median));
    }
}

// send_bench - QVCOM_EnviarDados against a printer that answers ACK at once:
// the cost of one acknowledged send, from the call to its return. Each call
// is timed on its own so that the spread (p50, p99, max) is reported beside
// Google Benchmark's mean.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench_link.h"
#include "qvcom.h"

namespace {

using Clock = std::chrono::steady_clock;

PrinterOnLine *line = nullptr;

void send_case(benchmark::State &state, const std::string &message) {
    std::vector<std::chrono::nanoseconds> samples;
    samples.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        const int sent = QVCOM_EnviarDados(message.data(), static_cast<int>(message.size()));
        samples.push_back(Clock::now() - start);
        if (sent != 1) {
            state.SkipWithError(("send not acknowledged: reason " + std::to_string(QVCOM_ObterUltimoErro())).c_str());
            break;
        }
        // The printer keeps every frame it saw; forget them now and then so
        // a long run does not grow without bound.
        if (samples.size() % 4096 == 0) {
            state.PauseTiming();
            line->printer().clear_records();
            state.ResumeTiming();
        }
    }
    const Spread spread = spread_of(samples);
    state.counters["p50_us"] = spread.p50_us;
    state.counters["p99_us"] = spread.p99_us;
    state.counters["max_us"] = spread.max_us;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

// A reading's command, as the console sends it.
void BM_send_command(benchmark::State &state) { send_case(state, "*17|0001|0500|C|TXT|CPWIN"); }
// A block of 1,000 plain bytes, near the largest frame.
void BM_send_1000_bytes(benchmark::State &state) { send_case(state, std::string(1000, 'A')); }

BENCHMARK(BM_send_command)->UseRealTime();
BENCHMARK(BM_send_1000_bytes)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        PrinterOnLine printer_on_line(emu::Options{.speed = B115200});
        printer_on_line.open_link(nullptr);
        line = &printer_on_line;
        benchmark::RunSpecifiedBenchmarks();
        line = nullptr;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "send_bench: %s\n", error.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}

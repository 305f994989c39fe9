// codec_bench - the frame codec on one core, in MB/s of message bytes.
//
// The frames under decode are built by the emulator's own encoder, never by
// format_command, so a fault in one side cannot hide in the other: every
// case checks once, before timing, that decoding gives the message back.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "ostrine.h"
#include "printer_emulator.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A slice of a generated fiscal memory reading as the printer streams it:
// report lines with their rules of "-" and "=" and padding blanks, and the
// record headers between them. Only bytes that travel unescaped are kept, so
// the body is exactly the message.
Bytes reading_slice(std::size_t size, bool keep_escaped_bytes) {
    emu::ReadingOptions options;
    options.text_size = size * 4;
    const std::vector<std::uint8_t> stream = emu::reading_stream("*17|0001|0500|C|TXT|CPWIN", options);
    Bytes slice;
    for (std::uint8_t byte : stream) {
        if (slice.size() == size) break;
        if (keep_escaped_bytes || !emu::needs_escape(byte)) slice.push_back(byte);
    }
    return slice;
}

// Plain text: the longest message of that kind that most frames carry.
Bytes plain_message() { return reading_slice(1000, false); }

// Every byte needs escaping: the longest such message that fits one frame
// (598 bytes, a 1199-byte frame).
Bytes escaped_message() {
    static const unsigned char kEscaped[] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x10,
                                             0x11, 0x13, 0x15, 0x18, 0x1B};
    Bytes message(598);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = kEscaped[i % sizeof kEscaped];
    return message;
}

// Run-length coded: a reading slice as the printer codes it, runs of 3 or
// more equal bytes sent as x, ESC, count. 1,150 message bytes, under the
// 1,200 a decoded message may hold.
Bytes run_length_message() { return reading_slice(1150, true); }

Bytes as_bytes(const std::vector<std::uint8_t> &v) { return Bytes(v.begin(), v.end()); }

void format_case(benchmark::State &state, const Bytes &message) {
    int frame_length = 0;
    for (auto _ : state) {
        auto frame = format_command(message.data(), static_cast<int>(message.size()), &frame_length);
        benchmark::DoNotOptimize(frame.get());
        benchmark::ClobberMemory();
    }
    const auto expected = emu::encode_frame(message, false);
    auto frame = format_command(message.data(), static_cast<int>(message.size()), &frame_length);
    if (!frame || Bytes(frame.get(), frame.get() + frame_length) != as_bytes(expected)) {
        state.SkipWithError("format_command does not frame the message as the printer expects");
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
    state.counters["frame_bytes"] = frame_length;
}

// The manager decodes each frame in the buffer it received it in; the copy
// back into that buffer is part of every call here (about 1 KB of memcpy).
void unformat_case(benchmark::State &state, const Bytes &message, bool run_length) {
    const Bytes frame = as_bytes(emu::encode_frame(message, run_length));
    unsigned char buffer[kFrameCapacity];
    std::memcpy(buffer, frame.data(), frame.size());
    const int decoded = unformat_command(buffer, static_cast<int>(frame.size()));
    if (decoded != static_cast<int>(message.size()) || std::memcmp(buffer, message.data(), message.size()) != 0) {
        state.SkipWithError("unformat_command does not give the message back");
        return;
    }
    for (auto _ : state) {
        std::memcpy(buffer, frame.data(), frame.size());
        benchmark::DoNotOptimize(unformat_command(buffer, static_cast<int>(frame.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_format_plain(benchmark::State &state) { format_case(state, plain_message()); }
void BM_format_escaped(benchmark::State &state) { format_case(state, escaped_message()); }
void BM_unformat_plain(benchmark::State &state) { unformat_case(state, plain_message(), false); }
void BM_unformat_escaped(benchmark::State &state) { unformat_case(state, escaped_message(), false); }
void BM_unformat_run_length(benchmark::State &state) { unformat_case(state, run_length_message(), true); }

BENCHMARK(BM_format_plain);
BENCHMARK(BM_format_escaped);
BENCHMARK(BM_unformat_plain);
BENCHMARK(BM_unformat_escaped);
BENCHMARK(BM_unformat_run_length);

}  // namespace

BENCHMARK_MAIN();

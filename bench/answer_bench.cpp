// answer_bench.cpp - how soon the library answers a printer's frame: the
// printer writes a 100-byte frame and times until the ACK byte arrives on its
// side. The floor, in the same run, is a bare thread on the same kind of
// pseudo-terminal (BareResponder). The library is measured twice, plain and
// with its line trace on (QVCOM_RASTRO), reopening the link for each block;
// the three take turns in blocks so that drift of the machine hits all alike.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <cstring>
#include <vector>

#include "bare_responder.h"
#include "bench_link.h"
#include "bench_report.h"
#include "link_bench.h"
#include "qvcom.h"

using namespace std::chrono_literals;

namespace {

// 97 message bytes of plain text: a 100-byte frame.
std::vector<std::uint8_t> hundred_byte_frame() {
    std::vector<std::uint8_t> message(97);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>('A' + i % 26);
    auto frame = emu::encode_frame(message, false);
    require(frame.size() == 100, "the test frame is not 100 bytes");
    return frame;
}

// One frame to the library: timed to its ACK, then its message taken back and
// compared, so that the next frame meets an idle link.
std::chrono::nanoseconds library_answer(emu::Printer &printer, const std::vector<std::uint8_t> &frame) {
    const auto took = printer.time_to_answer(frame, 2000ms);
    require(took.has_value(), "the library did not answer a frame within 2 s");
    unsigned char delivered[1024];
    std::size_t have = 0;
    const std::size_t want = frame.size() - 3;
    for (int tries = 0; have < want && tries < 100; ++tries) {
        const int n = QVCOM_ObterRetorno(delivered + have, static_cast<int>(sizeof delivered - have), 10);
        if (n > 0) have += static_cast<std::size_t>(n);
    }
    require(have == want && std::memcmp(delivered, frame.data() + 1, want) == 0,
            "the library delivered other bytes than the frame carried");
    return *took;
}

std::chrono::nanoseconds floor_answer(emu::Printer &printer, const std::vector<std::uint8_t> &frame) {
    const auto took = printer.time_to_answer(frame, 2000ms);
    require(took.has_value(), "the bare responder did not answer within 2 s");
    return *took;
}

}  // namespace

void measure_answer_time(bool short_run) {
    const std::size_t frames = short_run ? 500 : 10000;
    const std::size_t block = 500;  // the two sides take turns, so drift of the machine hits both
    const auto frame = hundred_byte_frame();

    PrinterOnLine library_line(emu::Options{.speed = B115200});
    const std::filesystem::path trace_file = library_line.dir().path() / "rastro.txt";
    // The link reopened, with or without its trace, and warmed up again:
    // caches, the scheduler's view of its new threads.
    const auto reopen = [&](bool traced) {
        library_line.close_link();
        if (traced) ::setenv("QVCOM_RASTRO", trace_file.c_str(), 1);
        else ::unsetenv("QVCOM_RASTRO");
        library_line.open_link(nullptr);
        for (int i = 0; i < 20; ++i) library_answer(library_line.printer(), frame);
    };
    emu::Printer floor_printer(emu::Options{.speed = B115200});
    BareResponder responder(floor_printer.slave_path(), B115200);

    reopen(false);
    for (int i = 0; i < 100; ++i) {  // warm-up: caches, the scheduler's view of the threads
        library_answer(library_line.printer(), frame);
        floor_answer(floor_printer, frame);
    }
    std::vector<std::chrono::nanoseconds> library, traced, bare;
    library.reserve(frames);
    traced.reserve(frames);
    bare.reserve(frames);
    while (library.size() < frames) {
        const std::size_t n = std::min(block, frames - library.size());
        reopen(false);
        for (std::size_t i = 0; i < n; ++i) library.push_back(library_answer(library_line.printer(), frame));
        reopen(true);
        for (std::size_t i = 0; i < n; ++i) traced.push_back(library_answer(library_line.printer(), frame));
        for (std::size_t i = 0; i < n; ++i) bare.push_back(floor_answer(floor_printer, frame));
    }
    library_line.close_link();
    ::unsetenv("QVCOM_RASTRO");
    const auto answers = library_line.printer().host_answers();
    require(std::all_of(answers.begin(), answers.end(), [](std::uint8_t b) { return b == emu::ACK; }),
            "the library answered a good frame with NAK");
    // Each traced frame left its line and its answer's line.
    std::ifstream trace_in(trace_file);
    std::size_t frame_lines = 0;
    for (std::string line; std::getline(trace_in, line);) frame_lines += line.ends_with(" : ACK enviado");
    require(frame_lines >= frames, "the trace does not hold every traced frame");

    const Spread lib = spread_of(library), tra = spread_of(traced), bar = spread_of(bare);
    const double ratio = lib.p99_us / bar.p99_us;
    std::fprintf(stderr,
                 "answer time: library p50 %.1f p99 %.1f max %.1f us; traced p50 %.1f p99 %.1f max %.1f us; "
                 "floor p50 %.1f p99 %.1f max %.1f us\n",
                 lib.p50_us, lib.p99_us, lib.max_us, tra.p50_us, tra.p99_us, tra.max_us, bar.p50_us, bar.p99_us,
                 bar.max_us);
    const std::string count = sprint("%zu", frames);
    print_row("Answer time, library: 100-byte frame to its ACK (" + count + " frames)",
              sprint("p50 %.0f µs, p99 %.0f µs, max %.0f µs", lib.p50_us, lib.p99_us, lib.max_us),
              "p99 < 500 µs", yes_no(lib.p99_us < 500));
    print_row("Answer time, library with the line trace on (QVCOM_RASTRO) (" + count + " frames)",
              sprint("p50 %.0f µs, p99 %.0f µs, max %.0f µs; traced / plain at p99 %.2f×", tra.p50_us, tra.p99_us,
                     tra.max_us, tra.p99_us / lib.p99_us),
              "p99 < 500 µs", yes_no(tra.p99_us < 500));
    print_row("Answer time, floor: a bare thread on the same kind of pty (" + count + " frames)",
              sprint("p50 %.0f µs, p99 %.0f µs, max %.0f µs", bar.p50_us, bar.p99_us, bar.max_us), "", "");
    print_row("Answer time, library / floor at p99", sprint("%.2f×", ratio), "≤ 2×", yes_no(ratio <= 2.0));
}

// The seeded fault run of a long job: the same job stopped again and again
// at random moments (kill -9, SIGINT, a printer that does not answer, a
// dropped line, a full disk at the stitch) and started again each time ends
// with the same reading, byte for byte, as the job run without a stop, and
// no part is asked for again once committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "core/audit.h"
#include "cli/command_line.h"
#include "core/parts_folder.h"
#include "draw.h"
#include "long_job_faults.h"
#include "pipe_session.h"
#include "printer_emulator.h"
#include "menu/prompts.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;


class PartsFaultRun : public testing::TestWithParam<std::uint64_t> {
protected:
    static emu::ReadingOptions reading_options() {
        emu::ReadingOptions options;
        options.frame_size = 200;
        options.seed = 33;
        options.history_days = 40;
        return resending_for_a_while(options);
    }
    // A printer paced at 38400 bit/s (a part lasts about half a second), on
    // a new pseudo-terminal named in both directories' ports.ini.
    emu::Printer &new_printer() {
        emu::Printer &printer = printers.plug_in();
        for (const fs::path &where : {reference, job}) {
            dir.write((where / "QVCOM.ini").string(), "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[38400]\n");
            dir.write((where / "ports.ini").string(), printer.slave_path() + "\n");
        }
        return printer;
    }
    std::set<std::string> committed_commands(const PartsPlan &plan) const {
        std::set<std::string> committed;
        const fs::path sums = job / parts_folder_name("leituramfd.txt") / kPartsSums;
        for (const auto &[name, hex] : read_sums(sums.string())) {
            for (std::size_t k = 0; k < plan.count(); ++k)
                if (plan.part(k).file_name == name) committed.insert(plan.part(k).command);
        }
        return committed;
    }

    TempDir dir;
    fs::path reference = dir.path() / "uninterrupted";
    fs::path job = dir.path() / "interrupted";
    RunPrinters printers{emu::Options{.speed = B38400, .paced = true}, reading_options()};
};

TEST_P(PartsFaultRun, StoppedAnyNumberOfTimesEndsWithTheUninterruptedReading) {
    Draw draw(GetParam());
    fs::create_directory(reference);
    fs::create_directory(job);
    emu::Printer *printer = &new_printer();
    const std::vector<std::string> arguments{"mfd-coo", "1", "24", "0", "--partes", "3"};
    const Job parsed = parse_command_line(arguments, QV_Getdataatual);
    ASSERT_TRUE(parsed.parts);
    const PartsPlan &plan = *parsed.parts;

    {
        PipeSession run(TRAMELINO_PROGRAM, arguments, reference);
        ASSERT_EQ(run.wait_exit(60s), 0) << run.err();
    }
    const std::string uninterrupted = file_text(reference / "leituramfd.txt");
    ASSERT_FALSE(uninterrupted.empty());
    printer->clear_records();

    bool no_answer_used = false;
    bool disk_full_used = false;
    bool done = false;
    bool plugged_in_again = false;
    std::string story;
    for (int round = 0; round < 40 && !done; ++round) {
        const std::set<std::string> committed = committed_commands(plan);
        const std::size_t asked_before = printers.commands().size();
        const bool all_in = committed.size() == plan.count();
        Stop stop = Stop::none;
        const std::uint64_t pick = draw.between(0, 99);
        if (!all_in && round < 12)
            stop = pick < 35 ? Stop::kill9 : pick < 70 ? Stop::interrupt : pick < 88 ? Stop::line_drop
                   : pick < 94 && !no_answer_used ? Stop::no_answer : Stop::none;
        // The first run left to go to its end meets a full disk at the stitch.
        if (stop == Stop::none && !disk_full_used) stop = Stop::disk_full;
        disk_full_used = disk_full_used || stop == Stop::disk_full;
        const auto delay = milliseconds(draw.between(20, 1500));
        story += std::string(" ") + name_of(stop) + "@" + std::to_string(delay.count()) + "ms";
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + ":" + story);

        std::unique_ptr<PipeSession> run;
        if (stop == Stop::disk_full) {
            // The parts fit, the stitched file does not: a file size limit
            // below it, its signal ignored so the write fails as on a full disk.
            run = std::make_unique<PipeSession>(
                "/bin/sh", on_a_full_disk(uninterrupted.size() / 2 / 512, TRAMELINO_PROGRAM, arguments), job);
        } else {
            if (stop == Stop::no_answer) {
                no_answer_used = true;
                printer->set_default_answer(emu::Answer::Silent);
            }
            run = std::make_unique<PipeSession>(TRAMELINO_PROGRAM, arguments, job);
        }
        if (plugged_in_again) end_the_dropped_reading(*run, *printer);
        plugged_in_again = false;
        stop_run(stop, *run, *printer, delay, printer->commands().size());
        const int status = run->wait_exit(60s);
        ASSERT_NE(status, -1) << "the run did not end";
        if (stop == Stop::no_answer) printer->set_default_answer(emu::Answer::Ack);
        if (stop == Stop::line_drop) {
            printer = &new_printer();  // the adapter plugged in again
            plugged_in_again = true;
        }
        story += "=" + std::to_string(status);

        // No part committed before this run was asked for in it.
        const std::vector<std::string> commands = printers.commands();
        for (std::size_t i = asked_before; i < commands.size(); ++i)
            EXPECT_EQ(committed.count(commands[i]), 0u) << commands[i] << " was committed and asked again";
        if (stop == Stop::disk_full) {
            EXPECT_EQ(status, 4) << run->err();
            EXPECT_FALSE(fs::exists(job / "leituramfd.txt"));
            EXPECT_EQ(committed_commands(plan).size(), plan.count());
        }
        if (status == 0) done = true;
        // A run stopped after it moved the folder away has done the job too.
        if (!fs::exists(job / parts_folder_name("leituramfd.txt")) && fs::exists(job / "leituramfd.txt")) done = true;
    }
    ASSERT_TRUE(done) << story;
    EXPECT_EQ(file_text(job / "leituramfd.txt"), uninterrupted) << story;
    const std::string check = "cd '" + job.string() + "' && sha256sum --quiet -c leituramfd.txt.sha256";
    EXPECT_EQ(std::system(check.c_str()), 0);
    // The job's line gives the time of the captures of all its runs: some,
    // and never more than their own lines give (a run killed outright adds
    // only what it had noted).
    std::vector<long> job_times;
    long captures = 0;
    std::istringstream log(file_text(job / kCaptureLog));
    for (std::string line; std::getline(log, line);) {
        const std::size_t at = line.find(" duracao=");
        long seconds = 0, milliseconds = 0;
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, " duracao=%ld.%03lds", &seconds, &milliseconds), 2) << line;
        if (line.find(" partes)\" resultado=concluida ") != std::string::npos) job_times.push_back(seconds * 1000 + milliseconds);
        else captures += seconds * 1000 + milliseconds;
    }
    ASSERT_EQ(job_times.size(), 1u) << story;
    EXPECT_GT(job_times[0], 0) << story;
    EXPECT_LE(job_times[0], captures) << story;
    std::cout << "seed " << GetParam() << ":" << story << "\n";
}

// Two seeds in the suite (about 25 s each); each stops the job several
// times, and between them every kind of stop occurs.
INSTANTIATE_TEST_SUITE_P(Seeds, PartsFaultRun, testing::Values(15002u, 15003u));

}  // namespace

// The real Tramelino killed after each of its file steps in turn (see
// kill_at_step.cpp), then run again: whatever instant the first run died
// at, the next one finds a state it completes. Never a checksum that
// disagrees with its file, never a reading logged twice or not at all once
// it took its name, never a text thrown away, never a temporary left.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "core/audit.h"
#include "core/port_note.h"
#include "core/reading_file.h"
#include "core/sha256.h"
#include "intent_journal.h"
#include "printer_emulator.h"
#include "private_port_notes.h"
#include "temp_dir.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Finished {
    int status = -1;      // exit status, or 128 + N after signal N
    bool killed = false;  // ended by a signal
    std::string err;
};

// Runs Tramelino in `dir` with the step killer preloaded (kill_at > 0) and
// its output thrown away but for standard error.
Finished run_tramelino(const fs::path &dir, const std::vector<std::string> &arguments, long kill_at) {
    // With a /run of the test's own (see private_port_notes.h).
    std::vector<std::string> argument_text = run_privately(TRAMELINO_PROGRAM);
    argument_text.insert(argument_text.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment_text;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        if (!text.starts_with("LD_PRELOAD=") && !text.starts_with("KILL_AT_STEP=") && !text.starts_with("ASAN_OPTIONS="))
            environment_text.push_back(text);
    }
    if (kill_at > 0) {
        environment_text.push_back(std::string("LD_PRELOAD=") + KILL_AT_STEP_LIBRARY);
        environment_text.push_back("KILL_AT_STEP=" + std::to_string(kill_at));
    }
    // A sanitizer's runtime wants to come first; the killer goes before it.
    const char *asan = std::getenv("ASAN_OPTIONS");
    environment_text.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                               "verify_asan_link_order=0");
    std::vector<char *> argv, envp;
    for (std::string &a : argument_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : environment_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string where = dir.string();
    int err[2];
    if (pipe2(err, O_CLOEXEC) < 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
        if (chdir(where.c_str()) < 0) _exit(126);
        setpgid(0, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(err[1]);
    Finished finished;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    char buffer[4096];
    for (;;) {
        pollfd watch{err[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        finished.err.append(buffer, static_cast<std::size_t>(n));
    }
    close(err[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return finished;
    finished.killed = WIFSIGNALED(status);
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

std::size_t count_with(const std::vector<std::string> &lines, const std::vector<std::string> &parts) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const std::string &part) { return line.find(part) != std::string::npos; });
    }));
}

// A log line's `duracao` in milliseconds ("12.345s").
long duration_ms(const std::string &line) {
    const std::size_t at = line.find(" duracao=");
    long seconds = -1, milliseconds = -1;
    EXPECT_EQ(at == std::string::npos ? 0 : std::sscanf(line.c_str() + at, " duracao=%ld.%03lds", &seconds, &milliseconds),
              2)
        << line;
    return seconds * 1000 + milliseconds;
}

// A printer of its own for the runs in `dir`, named in its QVCOM.ini and
// ports.ini. (The notes of readings left arriving are keyed by the device
// path, which a new pseudo-terminal may reuse: a new printer has none.)
std::unique_ptr<emu::Printer> printer_for(const TempDir &dir, const emu::ReadingOptions &reading) {
    std::filesystem::remove_all(port_note_directory());
    auto printer = std::make_unique<emu::Printer>();
    printer->enable_readings(reading);
    dir.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n");
    dir.write("ports.ini", printer->slave_path() + "\n");
    return printer;
}

TEST(KilledAtEachStep, TheNextRunFinishesTheTrailAndKeepsEveryText) {
    emu::ReadingOptions reading;
    reading.text_size = 700;
    reading.frame_size = 120;
    const std::string x_reading = emu::reading_text("*15|TXT|CPWIN", reading);
    const std::string old_reading = "the previous X reading\n";
    const std::string old_partial = "an earlier partial text\n";
    const std::string x_sha256 = sha256_hex(x_reading);

    bool finished_unkilled = false;
    int killed_after_commit = 0;  // runs killed with the reading in place but its trail not done
    long step = 1;
    for (; step <= 400 && !finished_unkilled; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        TempDir dir;
        // A printer of its own: the killed run leaves its reading unanswered.
        const auto printer = printer_for(dir, reading);
        dir.write("leiturax.txt", old_reading);
        dir.write("leiturax.txt.sha256", sha256_hex(old_reading) + "  leiturax.txt\n");
        dir.write("leiturax_parcial.txt", old_partial);

        const Finished first = run_tramelino(dir.path(), {"leitura-x"}, step);
        if (first.killed && dir.read("leiturax.txt") == x_reading &&
            dir.read("leiturax.txt.sha256") != x_sha256 + "  leiturax.txt\n")
            ++killed_after_commit;
        if (!first.killed) {
            // Past the last step: the run went through whole.
            finished_unkilled = true;
            EXPECT_EQ(first.status, 0) << first.err;
        } else {
            ASSERT_EQ(first.status, 128 + SIGKILL) << first.err;
        }
        // The next run settles what the first left before anything else,
        // whatever it was asked for: here only its version.
        const Finished second = run_tramelino(dir.path(), {"--version"}, 0);
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(second.err, "");

        // Every checksum file agrees with its file.
        for (const char *file : {"leiturax.txt"}) {
            if (!dir.exists(std::string(file) + ".sha256")) continue;
            EXPECT_EQ(dir.read(std::string(file) + ".sha256"), sha256_hex(dir.read(file)) + "  " + file + "\n")
                << file;
        }
        const std::vector<std::string> log = lines_of(dir.read(kCaptureLog));
        EXPECT_TRUE(log.empty() || dir.read(kCaptureLog).ends_with("\n"));
        // Copies of the reading, and copies of partial texts.
        std::vector<std::string> reading_copies, partial_copies;
        for (const std::string &name : dir.files_in(kHistoryDirectory)) {
            const std::string text = dir.read(std::string(kHistoryDirectory) + "/" + name);
            (name.find("-leiturax_parcial") != std::string::npos ? partial_copies : reading_copies).push_back(text);
        }
        const std::string x_now = dir.read("leiturax.txt");
        if (x_now == x_reading) {
            // The reading took its name: its whole trail, once.
            EXPECT_EQ(count_with(log, {"resultado=concluida", "arquivo=\"leiturax.txt\"", "sha256=" + x_sha256}), 1u);
            EXPECT_EQ(reading_copies, std::vector<std::string>{x_reading});
            EXPECT_FALSE(dir.exists("leiturax_parcial.txt"));
        } else {
            // It did not: the previous reading with its own checksum, and no
            // word of a completed X reading.
            EXPECT_EQ(x_now, old_reading) << testing::PrintToString(dir.files());
            EXPECT_EQ(count_with(log, {"arquivo=\"leiturax.txt\""}), 0u);
            EXPECT_TRUE(reading_copies.empty()) << testing::PrintToString(dir.files());
        }
        // The earlier partial text is never lost: beside the reading or in
        // historico/. Any other text kept is a beginning of the X reading
        // (a run killed before its commit), copied to historico/ too.
        const std::string partial_now = dir.read("leiturax_parcial.txt");
        EXPECT_TRUE(partial_now == old_partial ||
                    std::count(partial_copies.begin(), partial_copies.end(), old_partial) == 1)
            << testing::PrintToString(dir.files());
        for (const std::string &text : partial_copies) {
            if (text == old_partial) continue;
            EXPECT_FALSE(text.empty());
            EXPECT_TRUE(x_reading.starts_with(text)) << text;
            // Kept by the next run, with its line in the log.
            EXPECT_EQ(count_with(log, {"resultado=interrompida", " bytes=" + std::to_string(text.size()) + " ",
                                       "arquivo=\"leiturax_parcial.txt\""}),
                      1u)
                << dir.read(kCaptureLog);
        }
        if (dir.exists("leiturax_parcial.txt") && partial_now != old_partial) {
            EXPECT_TRUE(x_reading.starts_with(partial_now));
            EXPECT_EQ(std::count(partial_copies.begin(), partial_copies.end(), partial_now), 1);
        }
        // No line twice; no journal, no temporary left anywhere.
        std::vector<std::string> sorted = log;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        for (const std::string &file : dir.files())
            EXPECT_EQ(file.find(atomic_file::kWorkFolder), std::string::npos) << file;
    }
    EXPECT_TRUE(finished_unkilled) << "the run never got past step " << step;
    // The killer did its work: runs were stopped inside the trail too.
    EXPECT_GT(step, 10);
    EXPECT_GT(killed_after_commit, 0);
}

// A long job whose parts are all in, killed after each step of its end in
// turn (the stitch, its trail, the folder's move), then resumed by the same
// command: the stitched reading is committed and logged once, copied once,
// and the folder leaves for historico/ once.
TEST(KilledAtEachStep, AStitchedJobIsRecordedOnceWhateverStepItDiedAt) {
    emu::ReadingOptions reading;
    reading.text_size = 500;
    reading.frame_size = 120;
    const std::vector<std::string> job{"mf-crz", "1", "4", "--partes", "2"};
    const std::string stitched = emu::reading_text("*17|0001|0002|C|TXT|CPWIN", reading) +
                                 emu::reading_text("*17|0003|0004|C|TXT|CPWIN", reading);
    const std::string sha256 = sha256_hex(stitched);

    // The parts, taken once: a reading file that cannot take its name (a
    // directory stands there) leaves the job with every part committed.
    TempDir parts_in;
    {
        const auto printer = printer_for(parts_in, reading);
        fs::create_directory(parts_in.path() / "leituramf.txt");
        const Finished taking = run_tramelino(parts_in.path(), job, 0);
        ASSERT_EQ(taking.status, 4) << taking.err;
        fs::remove(parts_in.path() / "leituramf.txt");
        ASSERT_TRUE(parts_in.exists("leituramf.partes/SHA256SUMS"));
    }

    bool finished_unkilled = false;
    long step = 1;
    for (; step <= 200 && !finished_unkilled; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        TempDir dir;
        fs::copy(parts_in.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const auto printer = printer_for(dir, reading);  // nothing is asked of it: every part is in

        const Finished first = run_tramelino(dir.path(), job, step);
        finished_unkilled = !first.killed;
        // The same command carries the job on; once its folder has left, the
        // job is over (the command would start a new one) and only what the
        // kill left half done is settled, by any run.
        const bool job_over = !dir.exists("leituramf.partes");
        const Finished resumed = run_tramelino(dir.path(), job_over ? std::vector<std::string>{"--version"} : job, 0);
        ASSERT_EQ(resumed.status, 0) << first.err << resumed.err;

        EXPECT_EQ(dir.read("leituramf.txt"), stitched);
        EXPECT_EQ(dir.read("leituramf.txt.sha256"), sha256 + "  leituramf.txt\n");
        const std::vector<std::string> log = lines_of(dir.read(kCaptureLog));
        EXPECT_EQ(count_with(log, {"(2 partes)", "resultado=concluida", "arquivo=\"leituramf.txt\"", "sha256=" + sha256}),
                  1u)
            << dir.read(kCaptureLog);
        // The job's time is its parts', taken by another run.
        long parts = 0;
        for (const std::string &line : log)
            if (line.find(" arquivo=\"leituramf.partes/") != std::string::npos) parts += duration_ms(line);
        EXPECT_GT(parts, 0);
        for (const std::string &line : log) {
            if (line.find("(2 partes)") == std::string::npos) continue;
            EXPECT_EQ(duration_ms(line), parts) << line;
        }
        std::size_t copies = 0, folders = 0;
        for (const auto &entry : fs::directory_iterator(dir.path() / kHistoryDirectory)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with("-leituramf.partes")) ++folders;
            if (name.ends_with("-leituramf.txt")) {
                ++copies;
                EXPECT_EQ(dir.read(std::string(kHistoryDirectory) + "/" + name), stitched);
            }
        }
        EXPECT_EQ(copies, 1u);
        EXPECT_EQ(folders, 1u);
        EXPECT_FALSE(dir.exists("leituramf.partes"));
        for (const std::string &file : dir.files())
            EXPECT_EQ(file.find(atomic_file::kWorkFolder), std::string::npos) << file;
    }
    EXPECT_TRUE(finished_unkilled) << "the run never got past step " << step;
    EXPECT_GT(step, 10);
}

// What a run killed in the middle of two journaled updates leaves: a
// detection's (QVCOM.ini and ports.ini) and a reading's trail (the reading
// committed, its checksum, copy and line not yet written). `earlier_form`:
// both journals as an earlier version wrote them.
void leave_two_journals(const TempDir &dir, const std::string &config, const std::string &ports,
                        const std::string &reading, bool earlier_form) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        qvcom_seam::file_fault = [](const char *step, const char *name) {
            if (std::string(step) == "sync" && std::string(name) == "leiturax.txt.sha256") ::_exit(0);
            return 0;
        };
        ReadingFile file("leiturax.txt");
        if (!file.write(reading)) ::_exit(1);
        CaptureAudit capture;
        capture.command = "*15|TXT|CPWIN";
        capture.outcome = "concluida";
        capture.completed = true;
        capture.text_bytes = reading.size();
        capture.file = "leiturax.txt";
        commit_reading(file, capture, std::time(nullptr));
        ::_exit(2);  // the seam did not stop it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const intent_journal::Intent update{"deteccao", {{"QVCOM.ini", config}, {"ports.ini", ports}}};
    ASSERT_EQ(intent_journal::Journal("", ".deteccao_pendente").write(update), 0);
    std::vector<std::string> trails = dir.files_in(atomic_file::kWorkFolder);
    std::erase_if(trails, [](const std::string &name) { return !name.ends_with(".pendente"); });
    ASSERT_EQ(trails.size(), 1u) << testing::PrintToString(dir.files());
    if (!earlier_form) return;
    dir.write(".deteccao_pendente", "tramelino deteccao 1\n" + std::to_string(config.size()) + " " +
                                        std::to_string(ports.size()) + "\n" + config + ports);
    const std::string record = std::string(atomic_file::kWorkFolder) + "/" + trails[0];
    const std::optional<intent_journal::Intent> trail = intent_journal::decode(dir.read(record));
    ASSERT_TRUE(trail);
    std::string old = "tramelino-trilha 1\n";
    for (const auto &[key, value] : trail->fields) old += key + " " + value + "\n";
    dir.write(record, old);
    ASSERT_EQ(intent_journal::decode(old), trail);
}

// The start-up's recovery itself killed after each of its steps in turn:
// the run after it finishes both updates, each once. Journals an earlier
// version wrote differ only in how they are read: one run unkilled takes
// them.
TEST(KilledAtEachStep, TheStartUpRecoveryKilledAnywhereIsFinishedByTheNextRun) {
    const std::string config = "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[19200]\n";
    const std::string ports = "/dev/ttyUSB7\n/dev/old-comy\r\n";
    const std::string reading = "the new X reading\n";
    const std::string sha256 = sha256_hex(reading);
    for (const bool earlier_form : {false, true}) {
        SCOPED_TRACE(earlier_form ? "journals an earlier version wrote" : "journals of this version");
        TempDir left;
        left.write("QVCOM.ini", "[PORTA]\n[COM1]\n\n[VELOCIDADE]\n[9600]\n");
        left.write("ports.ini", "/dev/old-comx\n/dev/old-comy\r\n");
        left.write("leiturax.txt.sha256", sha256_hex("old\n") + "  leiturax.txt\n");
        leave_two_journals(left, config, ports, reading, earlier_form);
        if (HasFatalFailure()) return;

        bool finished_unkilled = false;
        long step = 1;
        for (; step <= 100 && !finished_unkilled; ++step) {
            SCOPED_TRACE("killed after step " + std::to_string(step));
            TempDir dir;
            fs::copy(left.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            const Finished first = run_tramelino(dir.path(), {"--version"}, earlier_form ? 0 : step);
            finished_unkilled = !first.killed;
            const Finished second = run_tramelino(dir.path(), {"--version"}, 0);
            ASSERT_EQ(second.status, 0) << second.err;
            EXPECT_EQ(first.err + second.err, "");

            EXPECT_EQ(dir.read("QVCOM.ini"), config);
            EXPECT_EQ(dir.read("ports.ini"), ports);
            EXPECT_EQ(dir.read("leiturax.txt"), reading);
            EXPECT_EQ(dir.read("leiturax.txt.sha256"), sha256 + "  leiturax.txt\n");
            EXPECT_EQ(count_with(lines_of(dir.read(kCaptureLog)), {"resultado=concluida", "sha256=" + sha256}), 1u)
                << dir.read(kCaptureLog);
            EXPECT_EQ(dir.files_in(kHistoryDirectory).size(), 1u);
            EXPECT_FALSE(dir.exists(".deteccao_pendente"));
            for (const std::string &file : dir.files())
                EXPECT_EQ(file.find(atomic_file::kWorkFolder), std::string::npos) << file;
        }
        EXPECT_TRUE(finished_unkilled) << "the run never got past step " << step;
        EXPECT_TRUE(earlier_form || step > 10) << step;
    }
}

}  // namespace

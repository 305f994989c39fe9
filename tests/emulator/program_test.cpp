// The printer-emulator program as the demo runs it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "host_side.h"
#include "temp_dir.h"

// posix_spawn takes the environment explicitly, so the test passes its own environ on to the
// child.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using host_side::Bytes;

// Runs the program as a child process and reads its pty path from the first line of its stdout. A
// reading is driven over that path, then closing the child's stdin must make it exit with status 0
// after logging the command.
TEST(EmulatorProgram, ServesUntilItsInputEnds) {
    TempDir dir;
    int to_child[2], from_child[2];
    // O_CLOEXEC keeps the child from inheriting the raw pipe ends; it holds only the dup2 copies.
    // If the child also held the write end of to_child, closing the parent's copy would never
    // deliver EOF.
    ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const std::string log = (dir.path() / "commands.log").string();
    const char *argv[] = {EMULATOR_PROGRAM, "--speed", "19200", "--frame-size", "100", "--reading-size", "800",
                          "--log", log.c_str(), "--until-stdin-eof", nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    // The parent drops the ends it does not use, so each pipe's EOF depends only on the ends still
    // in use.
    close(from_child[1]);

    FILE *out = fdopen(from_child[0], "r");
    char first_line[64] = {};
    // The program's first output line is the slave path, ending in a newline.
    ASSERT_NE(fgets(first_line, sizeof first_line, out), nullptr);
    std::string path = first_line;
    ASSERT_EQ(path.back(), '\n');
    path.pop_back();
    EXPECT_LE(path.size(), 19u);
    {
        host_side::Line host(path, B19200);
        host.write(emu::encode_frame(host_side::bytes_of("*19|TXT|CPWIN"), false));
        host_side::FrameCutter cutter;
        std::size_t frames = 0;
        // Reads until two frames are counted or 2 s pass with no bytes. Each frame must decode and
        // is ACKed so the printer sends the next one.
        for (Bytes got = host.read_some(2s); !got.empty() && frames < 2; got = host.read_some(2s))
            for (const Bytes &frame : cutter.feed(got)) {
                EXPECT_TRUE(emu::decode_printer_frame(frame).has_value());
                host.write_byte(emu::ACK);
                ++frames;
            }
        EXPECT_EQ(frames, 2u);
    }
    close(to_child[1]);  // end of its input: the program leaves
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fclose(out);
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The log's first line is the command exactly as the host framed it.
    EXPECT_EQ(line, "*19|TXT|CPWIN");
}

// The program's output (both streams) and exit status, run through the shell.
struct Ran {
    std::string output;
    int status = -1;
};

// Runs the program through the shell with stdin from /dev/null and stderr merged into stdout. The
// status stays -1 if popen fails or the program did not exit normally.
Ran run_emulator(const std::string &arguments) {
    Ran ran;
    FILE *pipe = popen((std::string(EMULATOR_PROGRAM) + " " + arguments + " </dev/null 2>&1").c_str(), "r");
    if (!pipe) return ran;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.output.append(buffer, n);
    const int status = pclose(pipe);
    if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    return ran;
}

TEST(EmulatorProgram, HelpHasALineForEveryOptionAndFitsTheTerminal) {
    const Ran help = run_emulator("--help");
    ASSERT_EQ(help.status, 0) << help.output;
    for (const char *option : {"--speed BPS", "--paced", "--frame-size N", "--reading-size N", "--seed N",
                               "--history DAYS", "--answer HOW", "--log FILE", "--parent PID", "--until-stdin-eof",
                               "--help"}) {
        // Each option needs a help line that starts with two spaces and is followed by a space,
        // plus a bracketed entry in the usage synopsis.
        EXPECT_NE(help.output.find("\n  " + std::string(option) + " "), std::string::npos) << option;
        EXPECT_NE(help.output.find("[" + std::string(option) + "]"), std::string::npos) << option;
    }
    std::size_t from = 0;
    for (std::size_t end; (end = help.output.find('\n', from)) != std::string::npos; from = end + 1)
        EXPECT_LE(end - from, 79u) << help.output.substr(from, end - from);
    // from equals the output's size only if the text ends with a newline, so no unterminated last
    // line is left unchecked.
    EXPECT_EQ(from, help.output.size());
}

TEST(EmulatorProgram, BadOptionsAreRefusedWithTheUsage) {
    struct Case {
        const char *arguments;
        const char *reason;
    } const cases[] = {
        {"--bogus", "unknown option --bogus"},
        {"--speed 12345", "unknown speed"},
        {"--speed", "--speed needs a value"},
        {"--frame-size 0", "--frame-size must be positive"},
        {"--seed x", "bad number for --seed"},
        {"--answer maybe", "--answer takes ack, nak or silent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        const Ran ran = run_emulator(c.arguments);
        // A bad option must exit with status 2.
        EXPECT_EQ(ran.status, 2);
        // rfind at position 0 tests that the output starts with the error line, directly followed
        // by the usage.
        EXPECT_EQ(ran.output.rfind(std::string("printer-emulator: ") + c.reason + "\nusage: printer-emulator", 0), 0u)
            << ran.output;
    }
}

}  // namespace

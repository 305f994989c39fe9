// The printer-emulator program as the demo runs it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "host_side.h"
#include "temp_dir.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using host_side::Bytes;

TEST(EmulatorProgram, ServesUntilItsInputEnds) {
    TempDir dir;
    int to_child[2], from_child[2];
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
    close(from_child[1]);

    FILE *out = fdopen(from_child[0], "r");
    char first_line[64] = {};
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
    EXPECT_EQ(line, "*19|TXT|CPWIN");
}

}  // namespace

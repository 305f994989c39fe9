// Every test program that runs the console's code keeps the notes of
// readings still arriving (port_note.h) in a directory of its own, made when
// the program starts and removed when it ends: never the machine's
// /run/lock. The real program run by a test gets the same directory as its
// /run/lock through private_run (see run_privately()).
#pragma once

#include <string>
#include <vector>

// The directory that stands for /run: it holds "lock" (mode 1777), and the
// notes are in "lock/tramelino".
std::string private_run_directory();

// The command line that runs `program` with private_run_directory() as its
// /run: private_run DIRECTORY [-u UID] -- program. uid < 0: the same user.
std::vector<std::string> run_privately(const std::string &program, int uid = -1);

#include "private_port_notes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/port_note.h"

namespace {

class PrivateRun {
public:
    PrivateRun() : creator_(::getpid()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvcom-run-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        const std::string lock = path_ + "/lock";
        // As Debian's /run/lock: every user may make files there, and
        // remove only their own.
        if (::mkdir(lock.c_str(), 01777) != 0 || ::chmod(lock.c_str(), 01777) != 0)
            throw std::runtime_error("mkdir lock failed");
        // Open to all users, as /run is: a program run as nobody gets there.
        ::chmod(path_.c_str(), 0755);
        set_port_note_directory(lock + "/tramelino");
    }
    ~PrivateRun() {
        // A child that left through exit() must not take the parent's away.
        if (::getpid() != creator_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }

private:
    pid_t creator_;
    std::string path_;
};

const PrivateRun &private_run() {
    static const PrivateRun run;
    return run;
}

// Made before main(): no code of the test reaches the notes before.
[[maybe_unused]] const PrivateRun &made_at_start = private_run();

}  // namespace

std::string private_run_directory() { return private_run().path(); }

std::vector<std::string> run_privately(const std::string &program, int uid) {
    std::vector<std::string> line{PRIVATE_RUN, private_run_directory()};
    if (uid >= 0) {
        line.push_back("-u");
        line.push_back(std::to_string(uid));
    }
    line.push_back("--");
    line.push_back(program);
    return line;
}

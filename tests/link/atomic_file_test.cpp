// The one atomic-replace helper: a file is replaced whole or not at all,
// keeps its mode, never writes through a planted link, reports every
// failure with the temporary removed, and a killed writer's temporary is
// found by the next run and by nobody else.
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const std::string &path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// Sets the umask for a scope.
class Umask {
public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(AtomicFile, ReplacesWholeKeepingModeAndNeverFollowingLinks) {
    // What stands under the name before; the new content's mode after.
    enum class Before { nothing, file, link, dangling_link };
    struct Case {
        const char *what;
        Before before;
        mode_t old_mode;
        mode_t expected_mode;
    } const cases[] = {
        {"new file: 0666 less the umask", Before::nothing, 0, 0640},
        {"private file stays private", Before::file, 0600, 0600},
        {"read-only for others stays so", Before::file, 0644, 0644},
        {"group-writable stays so", Before::file, 0664, 0664},
        {"planted link replaced, target untouched", Before::link, 0, 0640},
        {"dangling link replaced, nothing created there", Before::dangling_link, 0, 0640},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Umask mask(027);
        dir.write("victim", "must stay");
        switch (c.before) {
        case Before::nothing: break;
        case Before::file:
            dir.write("leiturax.txt", "old");
            ASSERT_EQ(::chmod("leiturax.txt", c.old_mode), 0);
            break;
        case Before::link: fs::create_symlink(dir.path() / "victim", "leiturax.txt"); break;
        case Before::dangling_link: fs::create_symlink(dir.path() / "nowhere", "leiturax.txt"); break;
        }
        atomic_file::Replacement file("", "leiturax.txt");
        ASSERT_TRUE(file.is_open()) << std::strerror(file.error());
        ASSERT_TRUE(file.write("new "));
        ASSERT_TRUE(file.write(std::string("con\0tent", 8)));
        // Nothing of the new content shows under the name before the commit.
        if (c.before == Before::file) {
            EXPECT_EQ(dir.read("leiturax.txt"), "old");
        }
        ASSERT_TRUE(file.commit()) << std::strerror(file.error());
        EXPECT_EQ(file.error(), 0);
        EXPECT_FALSE(fs::is_symlink("leiturax.txt"));
        EXPECT_EQ(dir.read("leiturax.txt"), std::string("new con\0tent", 12));
        EXPECT_EQ(mode_of("leiturax.txt"), c.expected_mode);
        EXPECT_EQ(dir.read("victim"), "must stay");
        EXPECT_FALSE(dir.exists("nowhere"));
        // The work folder is left empty: the temporary became the file.
        EXPECT_EQ(dir.files(), (std::vector<std::string>{"leiturax.txt", "victim"}));
    }
}

TEST(AtomicFile, EveryFailureIsReportedTheOldFileKeptAndTheTemporaryRemoved) {
    struct Case {
        const char *what;
        const char *faulty_step;  // for the seam; null: a real failure below
        int error;
    } const cases[] = {
        {"sync refused", "sync", EIO},
        {"rename refused", "rename", EIO},
        {"disk full while writing", nullptr, EFBIG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("QVCOM.ini", "old\n");
        // Run in a child: the file size limit and the seam are the process's.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static const char *step;
            static int error;
            step = c.faulty_step;
            error = c.error;
            if (step) {
                qvcom_seam::file_fault = [](const char *at, const char *) { return std::strcmp(at, step) == 0 ? error : 0; };
            } else {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{16, 16};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
            }
            atomic_file::Replacement file("", "QVCOM.ini");
            const bool written = file.write(std::string(40, 'n'));
            const bool committed = written && file.commit();
            ::_exit(!committed && file.error() == c.error ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(dir.read("QVCOM.ini"), "old\n");
        EXPECT_EQ(dir.files(), std::vector<std::string>{"QVCOM.ini"});
    }
}

TEST(AtomicFile, ADirectoryThatCannotTakeTheFileIsReported) {
    TempDir dir;
    // The name is a directory: the rename is refused, nothing is lost.
    fs::create_directories("leiturax.txt/inside");
    atomic_file::Replacement file("", "leiturax.txt");
    ASSERT_TRUE(file.write("text"));
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(file.error(), EISDIR);
    EXPECT_TRUE(fs::is_directory("leiturax.txt/inside"));

    // A directory that is gone cannot even start one.
    fs::create_directory("gone");
    fs::current_path("gone");
    fs::remove(dir.path() / "gone");
    atomic_file::Replacement orphan("", "leiturax.txt");
    EXPECT_FALSE(orphan.is_open());
    EXPECT_EQ(orphan.error(), ENOENT);
    EXPECT_FALSE(orphan.write("x"));
    EXPECT_FALSE(orphan.commit());
}

TEST(AtomicFile, APlantedWorkFolderLinkIsRefused) {
    TempDir dir;
    fs::create_directory("elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", atomic_file::kWorkFolder);
    EXPECT_EQ(atomic_file::replace("", "leiturax.txt", "text"), ENOTDIR);
    EXPECT_TRUE(fs::is_empty("elsewhere"));
    EXPECT_FALSE(dir.exists("leiturax.txt"));
}

TEST(AtomicFile, ANewNameNeverReplacesAnything) {
    TempDir dir;
    fs::create_directory("historico");
    dir.write("historico/taken.txt", "first");
    atomic_file::Replacement copy("historico", "x.txt");
    ASSERT_TRUE(copy.write("second"));
    ASSERT_TRUE(copy.set_mode(0600));
    EXPECT_FALSE(copy.commit_new("taken.txt"));
    EXPECT_EQ(copy.error(), EEXIST);
    // The content stays for the next name.
    ASSERT_TRUE(copy.commit_new("free.txt")) << std::strerror(copy.error());
    EXPECT_EQ(dir.read("historico/taken.txt"), "first");
    EXPECT_EQ(dir.read("historico/free.txt"), "second");
    EXPECT_EQ(mode_of("historico/free.txt"), 0600u);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"historico/free.txt", "historico/taken.txt"}));
}

// A child that starts a replacement and dies before its commit, as kill -9
// would leave it.
void killed_writer(const std::string &name, const std::string &text) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        atomic_file::Replacement file("", name);
        if (!file.write(text)) ::_exit(1);
        ::_exit(0);  // no destructor runs: the temporary stays
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(AtomicFile, OnlyTheTemporariesOfDeadWritersAreLeftovers) {
    TempDir dir;
    killed_writer("leiturax.txt", "partial text");
    killed_writer("QVCOM.ini", "half");
    // A live writer's temporary, and files that are not the helper's own.
    atomic_file::Replacement live("", "leiturap.txt");
    ASSERT_TRUE(live.write("still coming"));
    const std::string folder = atomic_file::kWorkFolder;
    dir.write(folder + "/notes.txt", "somebody's");
    dir.write(folder + "/leiturax.txt.ABCDEF", "not our letters");

    atomic_file::WorkFolder work;
    ASSERT_TRUE(work.open(""));
    std::vector<atomic_file::Leftover> leftovers = work.leftovers();
    std::vector<std::string> names;
    for (const auto &leftover : leftovers) names.push_back(leftover.final_name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"QVCOM.ini", "leiturax.txt"}));

    for (auto &leftover : leftovers) {
        if (leftover.final_name == "leiturax.txt") {
            EXPECT_EQ(leftover.size, 12);
            // Kept under another name, as an interrupted capture keeps its text.
            EXPECT_EQ(work.commit(leftover, "leiturax_parcial.txt"), 0);
        } else {
            EXPECT_EQ(work.remove(leftover), 0);
        }
    }
    EXPECT_EQ(dir.read("leiturax_parcial.txt"), "partial text");
    EXPECT_FALSE(dir.exists("QVCOM.ini"));
    // The live writer goes on undisturbed.
    ASSERT_TRUE(live.write(", done"));
    ASSERT_TRUE(live.commit());
    EXPECT_EQ(dir.read("leiturap.txt"), "still coming, done");
    // Nothing that was not the helper's own is touched.
    EXPECT_EQ(dir.files(), (std::vector<std::string>{folder + "/leiturax.txt.ABCDEF", folder + "/notes.txt",
                                                     "leiturap.txt", "leiturax_parcial.txt"}));
}

TEST(AtomicFile, RecordsInTheWorkFolder) {
    TempDir dir;
    atomic_file::WorkFolder work;
    ASSERT_TRUE(work.open("", true));
    EXPECT_EQ(work.put_record("leiturax.txt.pendente", "first"), 0);
    EXPECT_EQ(work.put_record("leiturax.txt.pendente", "second"), 0);
    EXPECT_EQ(work.put_record("leiturap.txt.pendente", "other"), 0);
    EXPECT_EQ(work.records(".pendente"),
              (std::vector<std::string>{"leiturap.txt.pendente", "leiturax.txt.pendente"}));
    std::string bytes;
    ASSERT_TRUE(work.get_record("leiturax.txt.pendente", bytes));
    EXPECT_EQ(bytes, "second");
    EXPECT_EQ(work.erase_record("leiturax.txt.pendente"), 0);
    EXPECT_FALSE(work.get_record("leiturax.txt.pendente", bytes));
    // Records are no leftovers.
    EXPECT_TRUE(work.leftovers().empty());
}

}  // namespace

namespace {

TEST(AtomicFile, ANameWithADirectoryPartLivesInThatDirectory) {
    TempDir dir;
    fs::create_directory("leituramf.partes");
    atomic_file::Replacement part("", "leituramf.partes/0001-0010.txt");
    ASSERT_TRUE(part.write("part"));
    // Another name of the same directory may take it; another directory not.
    ASSERT_TRUE(part.commit_as("leituramf.partes/0001-0010_parcial.txt")) << std::strerror(part.error());
    EXPECT_EQ(dir.read("leituramf.partes/0001-0010_parcial.txt"), "part");
    atomic_file::Replacement other("", "leituramf.partes/y");
    ASSERT_TRUE(other.write("y"));
    EXPECT_FALSE(other.commit_as("elsewhere/y"));
    EXPECT_EQ(other.error(), EXDEV);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"leituramf.partes/0001-0010_parcial.txt"});
}

}  // namespace

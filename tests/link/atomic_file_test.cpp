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


// Sets the seam for a scope, and clears it at the end whatever happens.
class FileFault {
public:
    explicit FileFault(int (*fault)(const char *, const char *)) { qvcom_seam::file_fault = fault; }
    ~FileFault() { qvcom_seam::file_fault = nullptr; }
};

// A killed writer's leftover takes its name the way a commit does: synced
// before the rename (its writer never synced it), the directory after. A
// refused sync leaves it unnamed, and the old file as it was.
TEST(AtomicFile, ALeftoverIsSyncedBeforeItTakesItsName) {
    TempDir dir;
    dir.write("leiturax_parcial.txt", "older");
    killed_writer("leiturax.txt", "partial text");
    atomic_file::WorkFolder work;
    ASSERT_TRUE(work.open(""));
    std::vector<atomic_file::Leftover> leftovers = work.leftovers();
    ASSERT_EQ(leftovers.size(), 1u);
    {
        static std::vector<std::string> steps;
        steps.clear();
        FileFault fault([](const char *step, const char *name) {
            steps.push_back(std::string(step) + " " + name);
            return std::strcmp(step, "sync") == 0 ? EIO : 0;
        });
        EXPECT_EQ(work.commit(leftovers[0], "leiturax_parcial.txt"), EIO);
        EXPECT_EQ(steps, std::vector<std::string>{"sync leiturax_parcial.txt"});
    }
    EXPECT_EQ(dir.read("leiturax_parcial.txt"), "older");
    EXPECT_TRUE(fs::exists(fs::path(atomic_file::kWorkFolder) / leftovers[0].temporary));  // not lost
    EXPECT_EQ(work.commit(leftovers[0], "leiturax_parcial.txt"), 0);
    EXPECT_EQ(dir.read("leiturax_parcial.txt"), "partial text");
}

// A record is written as every file is: a refused sync or rename leaves
// the earlier record whole and no temporary.
TEST(AtomicFile, ARecordIsWrittenWholeOrNotAtAll) {
    for (const char *step : {"sync", "rename"}) {
        SCOPED_TRACE(step);
        TempDir dir;
        atomic_file::WorkFolder work;
        ASSERT_TRUE(work.open("", true));
        ASSERT_EQ(work.put_record("trilha-1.pendente", "first"), 0);
        static const char *failing;
        failing = step;
        {
            FileFault fault([](const char *at, const char *) { return std::strcmp(at, failing) == 0 ? EIO : 0; });
            EXPECT_EQ(work.put_record("trilha-1.pendente", "second"), EIO);
        }
        std::string bytes;
        ASSERT_TRUE(work.get_record("trilha-1.pendente", bytes));
        EXPECT_EQ(bytes, "first");
        EXPECT_EQ(dir.files(), std::vector<std::string>{std::string(atomic_file::kWorkFolder) + "/trilha-1.pendente"});
    }
}

// A rename that never replaces, with the kernel's own guarantee and where
// the file system lacks it (the seam stands for such a file system): a
// taken name, by a file or a directory, is never replaced; a free one is
// taken, by a file or by a directory.
TEST(AtomicFile, ARenameWithoutReplacingNeverReplacesAnything) {
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "file system without it" : "the kernel's");
        TempDir dir;
        static bool without;
        without = fallback;
        FileFault fault([](const char *step, const char *) {
            return without && std::strcmp(step, "noreplace") == 0 ? EINVAL : 0;
        });
        dir.write("file", "moving");
        fs::create_directory("folder");
        dir.write("folder/inside", "in the folder");
        dir.write("taken", "someone's");
        fs::create_directory("taken_folder");
        dir.write("taken_folder/theirs", "theirs");
        fs::create_directory("empty_folder");
        for (const char *from : {"file", "folder"}) {
            for (const char *to : {"taken", "taken_folder", "empty_folder"}) {
                SCOPED_TRACE(std::string(from) + " -> " + to);
                EXPECT_EQ(atomic_file::rename_no_replace(from, to), EEXIST);
            }
        }
        EXPECT_EQ(atomic_file::rename_no_replace("file", "moved"), 0);
        EXPECT_EQ(atomic_file::rename_no_replace("folder", "moved_folder"), 0);
        EXPECT_EQ(atomic_file::rename_no_replace("gone", "anywhere"), ENOENT);
        EXPECT_EQ(dir.files(), (std::vector<std::string>{"moved", "moved_folder/inside", "taken", "taken_folder/theirs"}));
        EXPECT_EQ(dir.read("moved"), "moving");
        EXPECT_EQ(dir.read("moved_folder/inside"), "in the folder");
        EXPECT_EQ(dir.read("taken"), "someone's");
        EXPECT_TRUE(fs::is_empty("empty_folder"));
    }
}

// Numbered names: the stem's own, then _002 to _999, in an order that
// sorts; a move takes the first name nobody holds and gives up after the
// last, moving nothing.
TEST(AtomicFile, AMoveToAFreeNameTakesTheFirstNumberNobodyHolds) {
    EXPECT_EQ(atomic_file::numbered_name("historico/20260102-030405-leiturax", ".txt", 1),
              "historico/20260102-030405-leiturax.txt");
    EXPECT_EQ(atomic_file::numbered_name("a", ".txt", 2), "a_002.txt");
    EXPECT_EQ(atomic_file::numbered_name("a", "", 999), "a_999");
    std::vector<std::string> names;
    for (int number = 1; number <= atomic_file::kNumberedNames; ++number)
        names.push_back(atomic_file::numbered_name("a", ".txt", number));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    TempDir dir;
    dir.write("a.txt", "first");
    dir.write("a_002.txt", "second");
    fs::create_directory("a_003.txt");  // any entry holds a name
    dir.write("new", "third");
    int error = 0;
    EXPECT_EQ(atomic_file::move_to_free_name("new", "a", ".txt", error).value_or("none"), "a_004.txt");
    EXPECT_EQ(dir.read("a_004.txt"), "third");
    EXPECT_EQ(dir.read("a.txt"), "first");
    EXPECT_EQ(dir.read("a_002.txt"), "second");
    // A directory moves as a file does.
    fs::create_directory("folder");
    EXPECT_EQ(atomic_file::move_to_free_name("folder", "a", ".txt", error).value_or("none"), "a_005.txt");
    EXPECT_TRUE(fs::is_directory("a_005.txt"));
    // A source that is gone ends the search with its reason.
    EXPECT_FALSE(atomic_file::move_to_free_name("gone", "b", ".txt", error));
    EXPECT_EQ(error, ENOENT);
    // Every number taken: nothing moves.
    for (int number = 6; number <= atomic_file::kNumberedNames; ++number)
        dir.write(atomic_file::numbered_name("a", ".txt", number), "");
    dir.write("last", "fourth");
    EXPECT_FALSE(atomic_file::move_to_free_name("last", "a", ".txt", error));
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(dir.read("last"), "fourth");
    // The search itself: the caller says which name it takes.
    const std::optional<std::string> found = atomic_file::take_numbered_name(
        "c", "", [](const std::string &name) { return name == "c_007" ? 0 : EEXIST; }, error);
    EXPECT_EQ(found.value_or("none"), "c_007");
}

}  // namespace

// The reading file appears whole or not at all, is never opened through a
// planted name, and reports the reason when it cannot be written.
#include "core/reading_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "core/messages.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks that ReadingFile stages its writes in a temporary file under atomic_file::kWorkFolder and
// moves it onto the target name only on commit, so the earlier reading stays until then. An
// uncommitted file leaves nothing behind unless keep_as saves it under another name. Further tests
// plant a symbolic link at the target, set the umask, delete the current directory and cap the
// file size, then check the link's target, the new file's mode and the errno that error() reports.
// in_work_folder builds the relative path of a temporary name so a test can read it before commit.
std::string in_work_folder(const std::string &name) { return std::string(atomic_file::kWorkFolder) + "/" + name; }

TEST(ReadingFile, ReplacesThePreviousReadingOnlyOnCommit) {
    TempDir dir;
    dir.write("leiturax.txt", "old reading");
    {
        ReadingFile file("leiturax.txt");
        ASSERT_TRUE(file.is_open());
        ASSERT_TRUE(file.write("new "));
        // The explicit length 10 keeps the embedded NUL, so the 14 bytes expected ("new " plus 10)
        // show that text with NUL, CR and LF passes through unchanged.
        ASSERT_TRUE(file.write(std::string("read\0ing\r\n", 10)));
        EXPECT_EQ(dir.read("leiturax.txt"), "old reading");
        EXPECT_EQ(dir.read(in_work_folder(file.temporary_name())), std::string("new read\0ing\r\n", 14));
        ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(dir.read("leiturax.txt"), std::string("new read\0ing\r\n", 14));
    // Only the target remains, so commit moved the temporary rather than copying it.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"leiturax.txt"});
}

TEST(ReadingFile, UncommittedTextNeverReachesTheReadingFile) {
    TempDir dir;
    dir.write("leiturap.txt", "old reading");
    {
        ReadingFile file("leiturap.txt");
        ASSERT_TRUE(file.write("half a reading"));
    }
    // Leaving scope without commit discards the temporary and leaves the old reading in place.
    EXPECT_EQ(dir.read("leiturap.txt"), "old reading");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"leiturap.txt"});

    ReadingFile kept("leiturap.txt");
    ASSERT_TRUE(kept.write("partial"));
    ASSERT_TRUE(kept.keep_as("leiturap_parcial.txt"));
    EXPECT_EQ(dir.read("leiturap_parcial.txt"), "partial");
    EXPECT_EQ(dir.read("leiturap.txt"), "old reading");
}

TEST(ReadingFile, PlantedSymbolicLinkIsReplacedNotFollowed) {
    TempDir dir;
    fs::create_directory("elsewhere");
    dir.write("elsewhere/victim", "must stay");
    fs::create_symlink(dir.path() / "elsewhere/victim", "leituramf.txt");
    ReadingFile file("leituramf.txt");
    ASSERT_TRUE(file.is_open());
    EXPECT_FALSE(fs::is_symlink(in_work_folder(file.temporary_name())));
    ASSERT_TRUE(file.write("reading"));
    ASSERT_TRUE(file.commit());
    // The victim keeps its text because commit replaced the link itself instead of writing through
    // it.
    EXPECT_EQ(dir.read("elsewhere/victim"), "must stay");
    EXPECT_FALSE(fs::is_symlink("leituramf.txt"));
    EXPECT_EQ(dir.read("leituramf.txt"), "reading");
}

TEST(ReadingFile, GetsTheModeOfAnyNewFile) {
    TempDir dir;
    // The umask is restored right after commit so later tests do not inherit it.
    mode_t previous = umask(022);
    ReadingFile file("leiturax.txt");
    ASSERT_TRUE(file.commit());
    umask(previous);
    struct stat info{};
    ASSERT_EQ(stat("leiturax.txt", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(ReadingFile, DirectoryThatIsGoneIsReported) {
    TempDir dir;
    fs::create_directory("gone");
    fs::current_path("gone");
    // The current directory is removed while still current, so relative opens fail with ENOENT.
    fs::remove(dir.path() / "gone");
    ReadingFile file("leiturax.txt");
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.error(), ENOENT);
    EXPECT_EQ(file_error_text(file.error()), "o diretorio atual nao existe mais");
    EXPECT_FALSE(file.write("x"));
}

// A file size limit makes writes fail as a full disk does.
class SizeLimit {
public:
    explicit SizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        // SIGXFSZ is ignored so that going past the limit fails the write with EFBIG instead of
        // killing the test process.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~SizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit previous_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(ReadingFile, WriteErrorDropsTheTextAndKeepsThePreviousReading) {
    TempDir dir;
    dir.write("leituramfd.txt", "old reading");
    SizeLimit limit(64);
    ReadingFile file("leituramfd.txt");
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.write(std::string(60, 'a')));
    // The first 60 bytes fit under the 64-byte limit, but this write would bring the total to 120,
    // so it fails.
    EXPECT_FALSE(file.write(std::string(60, 'b')));
    EXPECT_EQ(file.error(), EFBIG);
    // After a failed write, commit refuses and the old reading stays.
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(dir.read("leituramfd.txt"), "old reading");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"leituramfd.txt"});
}

}  // namespace

// The one reader of small files: the whole text or a reason, never more
// than its bound in memory, never waiting on what is no regular file.
#include "posix_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(SmallFile, ReadsWholeWithinItsBoundOrSaysWhyNot) {
    TempDir dir;
    dir.write("ten", "0123456789");
    dir.write("empty", "");
    dir.write("big", std::string(10000, 'b'));
    fs::create_symlink(dir.path() / "ten", "link");
    fs::create_directory("folder");
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);  // no writer: an open that waited would hang the test
    struct Case {
        const char *path;
        std::size_t limit;
        posix_io::Links links;
        int error;
        std::string text;
    } const cases[] = {
        {"ten", 10, posix_io::Links::follow, 0, "0123456789"},
        {"ten", 9, posix_io::Links::follow, EFBIG, ""},
        {"big", 9999, posix_io::Links::follow, EFBIG, ""},  // past one chunk
        {"big", 10000, posix_io::Links::follow, 0, std::string(10000, 'b')},
        {"empty", 0, posix_io::Links::follow, 0, ""},
        {"link", 64, posix_io::Links::follow, 0, "0123456789"},
        {"link", 64, posix_io::Links::refuse, ELOOP, ""},
        {"missing", 64, posix_io::Links::follow, ENOENT, ""},
        {"folder", 64, posix_io::Links::follow, EINVAL, ""},
        {"fifo", 64, posix_io::Links::follow, EINVAL, ""},
        {"/dev/zero", 64, posix_io::Links::follow, EINVAL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " within " + std::to_string(c.limit));
        const posix_io::SmallFile file = posix_io::read_small_file(c.path, c.limit, c.links);
        EXPECT_EQ(file.error, c.error);
        EXPECT_EQ(file.text, c.text);
        EXPECT_EQ(static_cast<bool>(file), c.error == 0);
    }
}

TEST(SmallFile, ReadsInADirectoryAlreadyOpenAndTellsTheOwner) {
    TempDir dir;
    fs::create_directory("notes");
    dir.write("notes/one", "a note\n");
    const posix_io::UniqueFd notes(::open("notes", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(notes.valid());
    const posix_io::SmallFile file = posix_io::read_small_file("one", 64, posix_io::Links::refuse, notes.get());
    EXPECT_EQ(file.error, 0);
    EXPECT_EQ(file.text, "a note\n");
    EXPECT_EQ(file.owner, ::geteuid());
}

// The kernel's files report no size: the read goes to their end.
TEST(SmallFile, ReadsTheKernelsFilesThatHaveNoSize) {
    const posix_io::SmallFile comm = posix_io::read_small_file("/proc/self/comm", 64);
    ASSERT_EQ(comm.error, 0);
    EXPECT_FALSE(comm.text.empty());
    EXPECT_EQ(comm.text.back(), '\n');
    EXPECT_EQ(posix_io::read_small_file("/proc/self/status", 8).error, EFBIG);
}

}  // namespace

// A parts folder's stitch note (COSTURA): it tells a resumed job that the
// stitched reading was committed, so that only the folder's move is left;
// anything else has the stitch made again. Notes an earlier version wrote
// are read the same.
#include "core/parts_folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/sha256.h"
#include "temp_dir.h"

namespace {

std::string inode_text(const std::string &path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? std::to_string(status.st_ino) : "0";
}

TEST(PartsFolder, TheStitchNoteSaysWhetherTheCommitWasMade) {
    enum class After { committed, never_committed, changed_since };
    const struct Case {
        const char *what;
        bool earlier_form;
        After after;
        bool damaged;
        bool stitched;   // the commit is taken as made
        bool note_stays;
    } cases[] = {
        {"committed", false, After::committed, false, true, true},
        {"committed, note of an earlier version", true, After::committed, false, true, true},
        {"never committed", false, After::never_committed, false, false, false},
        {"never committed, note of an earlier version", true, After::never_committed, false, false, false},
        {"changed since the commit", false, After::changed_since, false, false, false},
        {"damaged note", false, After::committed, true, false, true},
    };
    const std::string stitched = "part one\npart two\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::filesystem::create_directory("leituramf.partes");
        PartsFolder folder("leituramf.partes");
        dir.write("leituramf.txt", "the reading before\n");
        const std::string note = "leituramf.partes/" + std::string(kPartsStitch);
        if (c.earlier_form) {
            dir.write(note, "sha256=" + sha256_hex(stitched) + " arquivo=leituramf.txt antes=" +
                                inode_text("leituramf.txt") + "\n");
        } else {
            ASSERT_EQ(folder.note_stitch("leituramf.txt", sha256_hex(stitched)), 0);
        }
        if (c.damaged) dir.write(note, dir.read(note).substr(0, 30));
        const std::string written = dir.read(note);
        if (c.after != After::never_committed) {
            // Committed: a new file takes the name.
            dir.write("leituramf.txt.new", c.after == After::changed_since ? "edited\n" : stitched);
            std::filesystem::rename("leituramf.txt.new", "leituramf.txt");
        }

        const std::optional<std::size_t> bytes = folder.stitched_earlier("leituramf.txt");
        EXPECT_EQ(bytes, c.stitched ? std::optional<std::size_t>(stitched.size()) : std::nullopt);
        EXPECT_EQ(dir.exists(note), c.note_stays);
        EXPECT_EQ(dir.read(note), c.note_stays ? written : "");
        // Asked again, the same answer.
        EXPECT_EQ(folder.stitched_earlier("leituramf.txt").has_value(), c.stitched);
    }
}

}  // namespace

// atomic_file.h - the one way this project writes a file: whole or not at all.
//
// Principles of operation: the new content goes to a temporary file in the
// work folder ".tramelino-tmp" of the target's own directory (same file
// system, so the rename is atomic), created with O_EXCL|O_NOFOLLOW and held
// with flock() for as long as its writer lives. Commit syncs it, gives it the
// target's name (a symbolic link planted there is replaced, never followed)
// and syncs the directory. The replaced file's mode is kept; a new file gets
// 0666 less the umask. Every failure is reported with its errno and the
// temporary removed. A process killed at any instruction leaves either the
// old file or the new one, plus at most a temporary in the work folder whose
// lock is free: the next run finds exactly those (leftovers()) and nothing
// else, never by guessing at names elsewhere. A leftover given its name
// later, and a record of the work folder, take it through the same steps
// as a commit: the file synced before the rename, the directory after.
//
// Beside it, the other ways a file gets a name: a rename that never
// replaces what holds the name (rename_no_replace), and the numbered names
// "stem_002" of several files of one second (move_to_free_name).
//
// Used by the library (QVCOM.ini, ports.ini, lock files) and the console
// (readings, checksums, history copies, notes, parts folders); only the
// standard library and POSIX.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "posix_io.h"

namespace atomic_file {

// The hidden folder, in each directory the program writes, that holds its
// temporary files and nothing else of anybody's; it is removed whenever it
// is left empty.
inline constexpr char kWorkFolder[] = ".tramelino-tmp";

// Where a replacement's temporary is made.
enum class Placement {
    work_folder,  // in the directory's work folder (the default)
    // In the directory itself, as ".<name>.<six letters>": for a directory
    // shared by several users (sticky, like /run/lock), where a work folder
    // made by one user would be another's to use or to leave behind. Such
    // temporaries are never taken for leftovers.
    beside,
};

// The directory "" means the current one. A name may have a directory part
// ("leituramf.txt.partes/0001.txt"): the file is then that directory's.
class Replacement {
public:
    Replacement() = default;
    // Starts the new content of `name` in `directory`; see is_open()/error().
    Replacement(const std::string &directory, const std::string &name,
                Placement placement = Placement::work_folder);
    // The same in a directory already open (`name` without a directory part).
    Replacement(int directory, const std::string &name, Placement placement = Placement::work_folder);
    ~Replacement() { discard(); }
    Replacement(Replacement &&other) noexcept { *this = std::move(other); }
    Replacement &operator=(Replacement &&other) noexcept;
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;

    bool is_open() const { return file_.valid(); }
    // errno of the first failure; 0 while none.
    int error() const { return error_; }
    // The name without its directory part.
    const std::string &name() const { return name_; }
    // The temporary's name inside the work folder.
    const std::string &temporary_name() const { return temporary_; }
    // The open temporary, e.g. to read back what was written.
    int descriptor() const { return file_.get(); }

    // Appends bytes. False (error() says why, the temporary removed) on any
    // failure, a full disk included.
    bool write(std::string_view bytes);
    // The mode the content gets wherever no regular file is replaced.
    bool set_mode(mode_t mode);
    // The mode the content gets whatever it replaces (a file every user
    // must be able to read, whatever an earlier writer's umask made it).
    bool force_mode(mode_t mode);
    // Syncs the content, renames it over `name` and syncs the directory.
    // False when the sync or the rename failed: the old file is untouched.
    bool commit();
    // The same under another name of the same directory (a name with
    // another directory part fails with EXDEV).
    bool commit_as(const std::string &other_name);
    // Under a name that no entry holds yet: never replaces anything. False
    // with EEXIST when the name is taken (the content stays, try another).
    bool commit_new(const std::string &new_name);
    // Drops the content and removes the temporary.
    void discard();

private:
    void start(Placement placement);
    bool finish(const std::string &final_name, bool replace);
    bool final_name_of(const std::string &given, std::string &final_name);
    void fail(int error);

    posix_io::UniqueFd directory_;
    posix_io::UniqueFd folder_;
    posix_io::UniqueFd file_;
    std::string given_directory_;
    std::string where_;  // the directory the file is in
    std::string name_;
    std::string temporary_;
    mode_t new_file_mode_ = 0;
    bool mode_forced_ = false;
    bool beside_ = false;
    int error_ = 0;
};

// Replaces `name` in `directory` with `bytes` whole. 0 or an errno value.
int replace(const std::string &directory, const std::string &name, std::string_view bytes);

// A temporary whose writer died (its lock is free), held locked so no
// other run takes it meanwhile.
struct Leftover {
    std::string temporary;    // its name in the work folder
    std::string final_name;   // the name it was meant for
    std::time_t modified = 0; // when its writer last wrote to it
    off_t size = 0;
    posix_io::UniqueFd file;  // open for reading, locked
};

// The work folder of a directory, for the run that finishes or cleans up
// what a killed run left there.
class WorkFolder {
public:
    WorkFolder() = default;
    // Removes the folder when it is left empty.
    ~WorkFolder();
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;

    // False (errno set) when the folder cannot be had: ENOENT when there is
    // none and `create` is false (nothing was left there).
    bool open(const std::string &directory, bool create = false);
    // Holds the directory itself exclusively until the folder is dropped:
    // work on several of its files at once (a reading and its trail) is
    // done by one run at a time, and finished by one run only. 0 or errno.
    int hold_directory() const;
    // The abandoned temporaries of this user, oldest first. Names that are
    // not the helper's own are not touched.
    std::vector<Leftover> leftovers() const;
    // Removes a leftover (and syncs the folder). 0 or errno.
    int remove(Leftover &leftover) const;
    // Gives a leftover its final name in the directory, or `other_name`
    // when not empty: what a replacement's commit would have done, the
    // same way (the file synced before its rename, the directory after).
    int commit(Leftover &leftover, const std::string &other_name = "") const;

    // Small records kept in the folder itself (a journal of work under way),
    // written whole like any file. 0 or errno.
    int put_record(const std::string &name, std::string_view bytes);
    // A record's bytes (at most 64 KiB: posix_io::read_small_file); false
    // when it cannot be read.
    bool get_record(const std::string &name, std::string &bytes) const;
    // The names of the records that end with `suffix`, sorted.
    std::vector<std::string> records(std::string_view suffix) const;
    // Removes a record and syncs the folder. 0 or errno.
    int erase_record(const std::string &name) const;

private:
    posix_io::UniqueFd directory_;
    posix_io::UniqueFd folder_;
};

// Renames `from` to `to` (each relative to its directory; AT_FDCWD is the
// working directory) only when no entry holds `to`: EEXIST when one does.
// Where the file system cannot rename without replacing, a file is linked
// under the new name and its old name removed, and a directory takes the
// place of an empty one made for it: neither can replace anything either.
// 0 or errno; nothing is synced.
int rename_no_replace(int from_directory, const std::string &from, int to_directory, const std::string &to);
int rename_no_replace(const std::string &from, const std::string &to);

// ---- Numbered names ----------------------------------------------------------
// Several files for one name and one second ("20260102-030405-leiturax.txt")
// are told apart by a number: stem + extension, then stem + "_002" +
// extension, up to "_999". "_" sorts after "." and the number has three
// digits, so the names of one stem sort in the order they were taken.
inline constexpr int kNumberedNames = 999;

// The `number`th name of a stem (1 is the stem's own).
std::string numbered_name(const std::string &stem, const std::string &extension, int number);
// Offers the numbered names to `take` in order until it takes one (returns
// 0): that name. EEXIST from it offers the next; any other errno value ends
// the search with it in `error`, as EEXIST does after the last number.
std::optional<std::string> take_numbered_name(const std::string &stem, const std::string &extension,
                                              const std::function<int(const std::string &)> &take, int &error);
// Moves `from` (a file or a directory) to the first numbered name no entry
// holds, never replacing one, and syncs the directories: the name it took,
// or nullopt with `error`.
std::optional<std::string> move_to_free_name(const std::string &from, const std::string &stem,
                                             const std::string &extension, int &error);

// Syncs a directory so a rename in it survives a crash. A file system that
// cannot sync directories is no error.
void sync_directory(int directory);
// The same by path ("" or "." is the working directory); a directory that
// cannot be opened is left as it is.
void sync_directory(const std::string &path);

}  // namespace atomic_file

// ---- Seam for the tests ------------------------------------------------------
// Never reachable from an application: nothing in the product sets it.
namespace qvcom_seam {
// Called before a replacement's sync ("sync") and rename ("rename") with
// the name the content is meant for; a non-zero errno value makes that step
// fail with it. Before rename_no_replace's own rename ("noreplace", with the
// new name) an errno value is taken as that rename's, so EINVAL stands for
// a file system that cannot rename without replacing. Null (the default)
// calls nothing.
extern std::atomic<int (*)(const char *step, const char *name)> file_fault;
}  // namespace qvcom_seam

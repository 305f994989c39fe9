// intent_journal.h - the one intent journal: work of several file steps that
// a kill must not leave half done is written down whole first, and whatever
// run comes next finishes (or undoes) what it says before anything else.
//
// Principles of operation: a journal is one small text file, replaced whole
// through atomic_file.h, so it is there whole or not at all. Its lines:
//   tramelino-intencao=1      the format
//   tipo=<kind>               whose journal it is ("deteccao", "trilha", ...)
//   <key>=<value>             the intent, one field a line
//   campos=<n>                how many fields came before: a journal cut
//                             short by hand or by the disk shows it
// Values are any bytes: a backslash, a line end, a carriage return and the
// other control bytes are written as \\, \n, \r and \xHH. A journal is at
// most kCapacity bytes; a bigger one is never written, and never read.
//
// The owner writes the journal (write) before its first step and removes it
// (remove) after its last. The recovery (recover) reads a journal a killed
// run left and hands its intent to the owner, who finishes the work or
// undoes it, every step of it such that doing it twice does no harm; the
// journal goes only after that, so a run killed while recovering leaves it
// for the next. A journal that cannot be read, is damaged, too big, or of
// another kind is never acted on and never removed: it stays as it was found
// for a person to look at. Journals written by earlier versions, each in
// its own form, are read too (see decode()).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atomic_file {
class WorkFolder;
}

namespace intent_journal {

inline constexpr std::size_t kCapacity = 64 * 1024;

// What a journal says: its kind and its fields, in the order written.
struct Intent {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;

    // Adds a field, or gives an existing one a new value.
    void set(const std::string &key, std::string value);
    // The field's value; null when the journal has none.
    const std::string *find(std::string_view key) const;
    // The same, "" when there is none.
    std::string value(std::string_view key) const;
    bool operator==(const Intent &) const = default;
};

// The journal's bytes. Keys are letters, digits, '.', '_' and '-'.
std::string encode(const Intent &intent);
// An intent from a journal's bytes; nullopt when they are not a whole
// journal. Also reads the forms earlier versions wrote: a detection's
// ("tramelino deteccao 1", the two files' sizes, their bytes), a trail's
// ("tramelino-trilha 1", "<key> <value>" lines) and a stitch's (one line
// "sha256=<hex> arquivo=<file> antes=<inode>"), as kinds "deteccao",
// "trilha" and "costura" with the same keys the current form has.
std::optional<Intent> decode(std::string_view bytes);

// Where a journal lives: a file of a directory, or a record of a directory's
// work folder (atomic_file::WorkFolder), for journals that must not show
// among the user's files.
class Journal {
public:
    // The file `name` of `directory` ("" is the working directory).
    Journal(std::string directory, std::string name);
    // The record `name` of an open work folder, which must outlive this.
    Journal(atomic_file::WorkFolder &folder, std::string name);

    const std::string &name() const { return name_; }
    // For messages: "leituramf.partes/COSTURA", ".tramelino-tmp/trilha-12.pendente".
    std::string path() const;

    // Writes the intent whole, in place of any earlier one. 0 or errno
    // (EFBIG for an intent bigger than kCapacity: nothing is written).
    int write(const Intent &intent) const;
    // Removes the journal and syncs its directory. 0 (also when there was
    // none) or errno.
    int remove() const;

    enum class State { none, intent, damaged };
    struct Found {
        State state = State::none;
        Intent intent;   // when state is intent
        int error = 0;   // when damaged: errno of the read, 0 when its bytes were wrong
    };
    Found read() const;

private:
    std::string directory_;
    std::string name_;
    atomic_file::WorkFolder *folder_ = nullptr;
};

// What the owner made of the intent a killed run left.
enum class Outcome {
    finished,  // the work is done: the journal goes
    undone,    // the work is back where it began: the journal goes
    kept,      // the journal stays (the work cannot be settled now, or a later step of the owner's removes it)
};

// What the recovery found and did.
enum class Recovered { nothing, finished, undone, kept, damaged };

// The one recovery: reads the journal and, when it holds an intent of
// `kind`, lets `owner` settle it, then removes the journal unless the owner
// kept it (a removal that fails leaves it for the next run, which settles
// it again). A damaged journal, or one of another kind, is left untouched.
Recovered recover(const Journal &journal, std::string_view kind, const std::function<Outcome(const Intent &)> &owner);

}  // namespace intent_journal

// reading_file.h - a reading file that appears whole or not at all.
//
// The text goes to a temporary of the project's one atomic-replace helper
// (atomic_file.h): created exclusively in the work folder, never through a
// planted name. Only a complete reading is synced and renamed over its name,
// so a failed or cancelled capture never destroys the previous one. The
// SHA-256 of the text is kept as it is written, for the audit trail's
// journal. A temporary that is neither committed nor kept is removed.
#pragma once

#include <string>
#include <string_view>

#include "atomic_file.h"
#include "core/sha256.h"

class ReadingFile {
public:
    // Creates the temporary file for `name` in `directory` ("" is the
    // current one); see is_open() and error().
    explicit ReadingFile(std::string name, const std::string &directory = "");
    ReadingFile(const ReadingFile &) = delete;
    ReadingFile &operator=(const ReadingFile &) = delete;

    bool is_open() const { return file_.is_open(); }
    // errno of the last failure, 0 when none.
    int error() const { return file_.error(); }
    const std::string &name() const { return file_.name(); }
    // The temporary's name in the work folder (atomic_file::kWorkFolder).
    const std::string &temporary_name() const { return file_.temporary_name(); }
    // The temporary, open for reading back what was written.
    int descriptor() const { return file_.descriptor(); }
    // SHA-256 of everything written so far, 64 lower-case hex digits.
    std::string sha256() const { return hash_.hex(); }

    // Appends bytes unchanged. False (and the file dropped) on any error.
    bool write(std::string_view bytes);
    // Syncs and renames the text over the reading file's name. False when
    // the sync or the rename failed: the previous reading stays.
    bool commit() { return file_.commit(); }
    // The same, under another name: where an incomplete text is kept.
    bool keep_as(const std::string &other_name) { return file_.commit_as(other_name); }
    // Removes the temporary file.
    void discard() { file_.discard(); }

private:
    atomic_file::Replacement file_;
    Sha256 hash_;
};

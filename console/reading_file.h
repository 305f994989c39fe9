// reading_file.h - a reading file that appears whole or not at all.
//
// The text goes to a new temporary file beside the reading file, created
// exclusively (a name planted in the directory, a symbolic link included, is
// never opened). Only a complete reading is synced and renamed over its
// name, so a failed or cancelled capture never destroys the previous one.
// A temporary file that is neither committed nor kept is removed.
#pragma once

#include <string>
#include <string_view>

class ReadingFile {
public:
    // Creates the temporary file for `name` in the current directory; see
    // is_open() and error().
    explicit ReadingFile(std::string name);
    ~ReadingFile();
    ReadingFile(const ReadingFile &) = delete;
    ReadingFile &operator=(const ReadingFile &) = delete;

    bool is_open() const { return fd_ >= 0; }
    // errno of the last failure, 0 when none.
    int error() const { return error_; }
    const std::string &name() const { return name_; }
    const std::string &temporary_name() const { return temporary_; }

    // Appends bytes unchanged. False (and the file dropped) on any error.
    bool write(std::string_view bytes);
    // Flushes, syncs and renames the text over the reading file's name.
    bool commit();
    // The same, under another name: where an incomplete text is kept.
    bool keep_as(const std::string &other_name);
    // Removes the temporary file.
    void discard();

private:
    bool finish(const std::string &final_name);
    void fail(int error);

    std::string name_;
    std::string temporary_;
    int fd_ = -1;
    int error_ = 0;
};

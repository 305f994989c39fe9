/*
 * Appends bytes to the replacement file and hashes only those the write accepted.
 */
#include "core/reading_file.h"

ReadingFile::ReadingFile(std::string name, const std::string &directory) : file_(directory, name) {}

bool ReadingFile::write(std::string_view bytes) {
    if (!file_.write(bytes)) return false;
    hash_.update(bytes.data(), bytes.size());
    return true;
}

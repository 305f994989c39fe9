// A private working directory for one test. The library and the console read
// and write QVCOM.ini, ports.ini and the reading files in the current
// directory, so every test that touches them runs in a directory of its own.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// The whole content of a file, of any size; empty when it does not exist.
// The tests' one reader (the product's is posix_io::read_small_file).
inline std::string file_text(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A text's lines, without their newlines; a last line with none is left out
// (a line is whole once its newline is written).
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    return lines;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvcom-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

    // Writes a file in the directory, bytes as given.
    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // The whole content of a file; empty when it does not exist.
    std::string read(const std::string &name) const { return file_text(path_ / name); }
    bool exists(const std::string &name) const { return std::filesystem::exists(path_ / name); }
    // Every file below the directory but directories themselves, hidden
    // ones and the work folder's temporaries included, as relative paths,
    // sorted: what a run left behind.
    std::vector<std::string> files() const {
        std::vector<std::string> found;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(path_)) {
            if (!entry.is_directory(ignored_) || entry.is_symlink(ignored_))
                found.push_back(entry.path().lexically_relative(path_).string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // The names of every entry of a subdirectory (by default the directory
    // itself), folders too, sorted; none when it is no directory.
    std::vector<std::string> entries(const std::filesystem::path &sub = {}) const {
        std::vector<std::string> names;
        if (!std::filesystem::is_directory(path_ / sub)) return names;
        for (const auto &entry : std::filesystem::directory_iterator(path_ / sub))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The regular files of a subdirectory (names only, sorted); none when
    // it does not exist.
    std::vector<std::string> files_in(const std::string &sub) const {
        std::vector<std::string> found;
        for (const std::string &file : files())
            if (file.starts_with(sub + "/") && file.find('/', sub.size() + 1) == std::string::npos)
                found.push_back(file.substr(sub.size() + 1));
        return found;
    }

private:
    mutable std::error_code ignored_;
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

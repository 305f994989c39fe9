// The two configuration files in the working directory:
//   QVCOM.ini  port name and speed as four bracketed tokens; written by
//              detection, read when the library starts;
//   ports.ini  the device paths of COMX and COMY, one per line; the user's.
// Both are untrusted input: every read is bounded by its buffer, whatever
// bytes the files hold. Both are written whole through a new file that then
// takes the old one's name, so a crash never leaves a truncated file.
#include "atomic_file.h"
#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

char DevX[20] = {};
char DevY[20] = {};

namespace {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A token holds at most this many bytes; one more is a malformed file.
constexpr std::size_t kTokenCapacity = 50;
using Token = std::array<char, kTokenCapacity>;

// Reads the next "[text]" into token (NUL-terminated). Bytes before the "["
// are ignored; everything up to the "]" belongs to the token, line breaks
// included. False at end of file or when the text does not fit.
bool read_token(std::FILE *file, Token &token) {
    int c;
    do {
        c = std::getc(file);
        if (c == EOF) return false;
    } while (c != '[');

    std::size_t length = 0;
    while ((c = std::getc(file)) != ']') {
        if (c == EOF) return false;
        if (length + 1 >= token.size()) return false;
        token[length++] = static_cast<char>(c);
    }
    token[length] = '\0';
    return true;
}

// Exact comparison of the token's text, as C strings compare.
bool token_is(const Token &token, const char *key) { return std::strcmp(token.data(), key) == 0; }

constexpr std::array<std::string_view, 6> kPortLines = {"[COM1]\n\n", "[COM2]\n\n", "[COM3]\n\n",
                                                         "[COM4]\n\n", "[COMX]\n\n", "[COMY]\n\n"};
constexpr std::array<std::string_view, 5> kSpeedLines = {"[9600]\n", "[19200]\n", "[38400]\n",
                                                          "[57600]\n", "[115200]\n"};

// One line of ports.ini into a 20-byte path buffer, as fgets reads it, cut
// at its first CR or LF. False (buffer untouched) when nothing is left.
bool read_path_line(std::FILE *file, char (&path)[20]) {
    char line[sizeof path] = {};
    if (std::fgets(line, sizeof line, file) == nullptr) return false;
    line[std::strcspn(line, "\r\n")] = '\0';
    std::memcpy(path, line, sizeof path);
    return true;
}

// Replaces a file of the working directory whole (see atomic_file.h).
bool replace_file(const char *name, std::string_view bytes) { return atomic_file::replace("", name, bytes) == 0; }

// The whole of a small file; false when it exists but cannot be read.
// A missing file reads as empty.
bool read_whole_file(const char *name, std::string &bytes) {
    bytes.clear();
    File file(std::fopen(name, "r"));
    if (!file) return errno == ENOENT;
    char chunk[512];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.append(chunk, got);
    return std::ferror(file.get()) == 0;
}

// A file that exists but cannot be opened for want of descriptors or memory
// is not "missing".
bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace

int read_config_file(char *port, char *speed) {
    File file(std::fopen("QVCOM.ini", "r"));
    if (!file) {
        set_last_error(out_of_resources(errno) ? QVCOM_ERRO_RECURSOS : QVCOM_ERRO_INI_AUSENTE);
        return -1;
    }
    Token token{};
    const auto malformed = [] {
        set_last_error(QVCOM_ERRO_INI_INVALIDO);
        return -1;
    };
    if (!read_token(file.get(), token) || !token_is(token, "PORTA")) return malformed();
    if (!read_token(file.get(), token)) return malformed();
    std::memcpy(port, token.data(), std::strlen(token.data()) + 1);
    if (!read_token(file.get(), token) || !token_is(token, "VELOCIDADE")) return malformed();
    if (!read_token(file.get(), token)) return malformed();
    std::memcpy(speed, token.data(), std::strlen(token.data()) + 1);
    return 1;
}

int write_config(unsigned port_index, unsigned speed_index) {
    if (port_index >= kPortLines.size() || speed_index >= kSpeedLines.size()) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return 0;
    }
    std::string bytes = "[PORTA]\n";
    bytes += kPortLines[port_index];
    bytes += "[VELOCIDADE]\n";
    bytes += kSpeedLines[speed_index];
    // A file that did not reach the disk whole must not be reported as recorded.
    if (!replace_file("QVCOM.ini", bytes)) {
        set_last_error(QVCOM_ERRO_INI_ESCRITA);
        return 0;
    }
    return 1;
}

int write_comx_path(const std::string &path) {
    if (path.empty() || path.size() >= sizeof DevX || path.find_first_of("\r\n") != std::string::npos) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return 0;
    }
    std::string old;
    if (!read_whole_file("ports.ini", old)) {
        set_last_error(QVCOM_ERRO_PORTS_INI_ESCRITA);
        return 0;
    }
    // Only line 1 (COMX) changes; the rest of the file, COMY's line with it,
    // keeps its bytes.
    const std::size_t end_of_first = old.find('\n');
    const std::string rest = end_of_first == std::string::npos ? std::string() : old.substr(end_of_first + 1);
    if (!replace_file("ports.ini", path + "\n" + rest)) {
        set_last_error(QVCOM_ERRO_PORTS_INI_ESCRITA);
        return 0;
    }
    std::memset(DevX, 0, sizeof DevX);
    std::memcpy(DevX, path.data(), path.size());
    return 1;
}

int int_read() {
    File file(std::fopen("ports.ini", "r"));
    if (!file) {
        set_last_error(out_of_resources(errno) ? QVCOM_ERRO_RECURSOS : QVCOM_ERRO_PORTS_INI);
        return -1;
    }
    if (!read_path_line(file.get(), DevX)) {
        set_last_error(QVCOM_ERRO_PORTS_INI);
        return -1;
    }
    // Line 2 is optional: without it DevY keeps what it held.
    read_path_line(file.get(), DevY);
    return 1;
}

// The two configuration files in the working directory:
//   QVCOM.ini  port name and speed as four bracketed tokens; written by
//              detection, read when the library starts;
//   ports.ini  the device paths of COMX and COMY, one per line; the user's.
// Both are untrusted input: every read is bounded (read_small_file), whatever
// bytes the files hold. Both are written whole through a new file that then
// takes the old one's name, so a crash never leaves a truncated file.
#include "atomic_file.h"
#include "intent_journal.h"
#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

char DevX[PATH_MAX] = {};
char DevY[PATH_MAX] = {};

namespace {

// The files are the operator's, small: a larger one is no file of ours, and
// is never read whole into memory.
constexpr std::size_t kConfigFileLimit = 64 * 1024;

// A token holds at most this many bytes; one more is a malformed file.
constexpr std::size_t kTokenCapacity = 50;
using Token = std::array<char, kTokenCapacity>;

// Reads the next "[text]" of `text` into token (NUL-terminated). Bytes
// before the "[" are ignored; everything up to the "]" belongs to the
// token, line breaks included. False at the end or when the text does not fit.
bool read_token(std::string_view &text, Token &token) {
    const std::size_t open = text.find('[');
    if (open == std::string_view::npos) return false;
    text.remove_prefix(open + 1);
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close >= token.size()) return false;
    std::memcpy(token.data(), text.data(), close);
    token[close] = '\0';
    text.remove_prefix(close + 1);
    return true;
}

// Exact comparison of the token's text, as C strings compare.
bool token_is(const Token &token, const char *key) { return std::strcmp(token.data(), key) == 0; }

constexpr std::array<std::string_view, 6> kPortLines = {"[COM1]\n\n", "[COM2]\n\n", "[COM3]\n\n",
                                                         "[COM4]\n\n", "[COMX]\n\n", "[COMY]\n\n"};
constexpr std::array<std::string_view, 5> kSpeedLines = {"[9600]\n", "[19200]\n", "[38400]\n",
                                                          "[57600]\n", "[115200]\n"};

// One line of ports.ini, whole: a device path of any length up to
// PATH_MAX - 1, cut at its first CR (a CR LF line end). A longer line is
// still one line, of one port, and leaves its path empty: no device has such
// a name, and its tail is never taken for the next port's. False (path
// untouched) when nothing is left.
bool read_path_line(std::string_view &text, char (&path)[PATH_MAX]) {
    if (text.empty()) return false;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find('\r'));  // the rest of the line is not the path's
    std::memset(path, 0, sizeof path);
    if (line.size() < sizeof path) line.copy(path, line.size());
    return true;
}

// Replaces a file of the working directory whole (see atomic_file.h).
bool replace_file(const char *name, std::string_view bytes) { return atomic_file::replace("", name, bytes) == 0; }

// The whole of a small file; false when it exists but cannot be read.
// A missing file reads as empty.
bool read_whole_file(const char *name, std::string &bytes, std::size_t limit = kConfigFileLimit) {
    posix_io::SmallFile file = posix_io::read_small_file(name, limit);
    bytes = std::move(file.text);
    return file.error == 0 || file.error == ENOENT;
}

// A file that exists but cannot be opened for want of descriptors or memory
// is not "missing".
bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Why a file could not be read: it was not there to be had (or not for us),
// or what is there is no file of ours (no regular file, too large, unreadable).
bool unreadable_content(int error) { return error == EINVAL || error == EFBIG || error == EIO; }

}  // namespace

int read_config_file(char *port, char *speed) {
    const posix_io::SmallFile file = posix_io::read_small_file("QVCOM.ini", kConfigFileLimit);
    const auto malformed = [] {
        set_last_error(QVCOM_ERRO_INI_INVALIDO);
        return -1;
    };
    if (file.error != 0 && unreadable_content(file.error)) return malformed();
    if (file.error != 0) {
        set_last_error(out_of_resources(file.error) ? QVCOM_ERRO_RECURSOS : QVCOM_ERRO_INI_AUSENTE);
        return -1;
    }
    std::string_view text = file.text;
    Token token{};
    if (!read_token(text, token) || !token_is(token, "PORTA")) return malformed();
    if (!read_token(text, token)) return malformed();
    std::memcpy(port, token.data(), std::strlen(token.data()) + 1);
    if (!read_token(text, token) || !token_is(token, "VELOCIDADE")) return malformed();
    if (!read_token(text, token)) return malformed();
    std::memcpy(speed, token.data(), std::strlen(token.data()) + 1);
    return 1;
}

namespace {

std::string config_bytes(unsigned port_index, unsigned speed_index) {
    std::string bytes = "[PORTA]\n";
    bytes += kPortLines[port_index];
    bytes += "[VELOCIDADE]\n";
    bytes += kSpeedLines[speed_index];
    return bytes;
}

// ports.ini with `path` as line 1 (COMX); the rest of `old`, COMY's line
// with it, keeps its bytes.
std::string ports_with_comx(const std::string &old, const std::string &path) {
    const std::size_t end_of_first = old.find('\n');
    const std::string rest = end_of_first == std::string::npos ? std::string() : old.substr(end_of_first + 1);
    return path + "\n" + rest;
}

bool valid_comx_path(const std::string &path) {
    return !path.empty() && path.size() < sizeof DevX && path.find_first_of("\r\n") == std::string::npos;
}

// The journal of a detection's update: both files' new bytes, written whole
// before either file changes. Present only while an update is under way.
constexpr const char *kJournal = kDetectionJournal;
constexpr const char *kDetectionKind = "deteccao";

intent_journal::Journal detection_journal() { return intent_journal::Journal("", kJournal); }

intent_journal::Intent detection_intent(const std::string &config, const std::string *ports) {
    intent_journal::Intent intent{kDetectionKind, {}};
    intent.set("QVCOM.ini", config);
    if (ports) intent.set("ports.ini", *ports);
    return intent;
}

// A detection's update finished as the journal says: ports.ini, then
// QVCOM.ini. A file that cannot be replaced keeps the journal for the next run.
intent_journal::Outcome finish_update(const intent_journal::Intent &intent) {
    const std::string *config = intent.find("QVCOM.ini");
    if (!config) return intent_journal::Outcome::kept;  // no update of ours: left as it is
    const std::string *ports = intent.find("ports.ini");
    if (ports && !replace_file("ports.ini", *ports)) return intent_journal::Outcome::kept;
    if (!replace_file("QVCOM.ini", *config)) return intent_journal::Outcome::kept;
    return intent_journal::Outcome::finished;
}

}  // namespace

intent_journal::Recovered finish_pending_update() {
    return intent_journal::recover(detection_journal(), kDetectionKind, finish_update);
}

int write_detection_result(unsigned port_index, unsigned speed_index, const std::string &comx_path) {
    if (port_index >= kPortLines.size() || speed_index >= kSpeedLines.size() ||
        (!comx_path.empty() && !valid_comx_path(comx_path))) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return 0;
    }
    const std::string config = config_bytes(port_index, speed_index);
    std::string old_ports, new_ports;
    const bool change_ports = !comx_path.empty();
    if (change_ports) {
        if (!read_whole_file("ports.ini", old_ports)) {
            set_last_error(QVCOM_ERRO_PORTS_INI_ESCRITA);
            return 0;
        }
        new_ports = ports_with_comx(old_ports, comx_path);
    }
    // The journal first: until it is on disk nothing has changed, and once
    // it is, the next run completes what a crash here would cut short.
    const intent_journal::Journal journal = detection_journal();
    if (journal.write(detection_intent(config, change_ports ? &new_ports : nullptr)) != 0) {
        set_last_error(change_ports ? QVCOM_ERRO_PORTS_INI_ESCRITA : QVCOM_ERRO_INI_ESCRITA);
        return 0;
    }
    bool done = !change_ports || replace_file("ports.ini", new_ports);
    const int reason = done ? QVCOM_ERRO_INI_ESCRITA : QVCOM_ERRO_PORTS_INI_ESCRITA;
    done = done && replace_file("QVCOM.ini", config);
    if (!done) {
        // Back to where it was: ports.ini's old bytes, no journal. Should
        // even that fail, the journal stays and the next run completes the
        // update, so the two files never disagree.
        const bool restored = !change_ports || replace_file("ports.ini", old_ports);
        if (restored) journal.remove();
        set_last_error(reason);
        return 0;
    }
    journal.remove();
    if (change_ports) {
        std::memset(DevX, 0, sizeof DevX);
        std::memcpy(DevX, comx_path.data(), comx_path.size());
    }
    return 1;
}

int write_config(unsigned port_index, unsigned speed_index) {
    if (port_index >= kPortLines.size() || speed_index >= kSpeedLines.size()) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return 0;
    }
    const std::string bytes = config_bytes(port_index, speed_index);
    // A file that did not reach the disk whole must not be reported as recorded.
    if (!replace_file("QVCOM.ini", bytes)) {
        set_last_error(QVCOM_ERRO_INI_ESCRITA);
        return 0;
    }
    return 1;
}

int write_comx_path(const std::string &path) {
    if (!valid_comx_path(path)) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return 0;
    }
    std::string old;
    if (!read_whole_file("ports.ini", old)) {
        set_last_error(QVCOM_ERRO_PORTS_INI_ESCRITA);
        return 0;
    }
    if (!replace_file("ports.ini", ports_with_comx(old, path))) {
        set_last_error(QVCOM_ERRO_PORTS_INI_ESCRITA);
        return 0;
    }
    std::memset(DevX, 0, sizeof DevX);
    std::memcpy(DevX, path.data(), path.size());
    return 1;
}

namespace {

// ports.ini's text; false (the reason set) when there is none to read.
bool read_ports_file(std::string &text) {
    posix_io::SmallFile file = posix_io::read_small_file("ports.ini", kConfigFileLimit);
    if (file.error != 0) {
        set_last_error(out_of_resources(file.error) ? QVCOM_ERRO_RECURSOS : QVCOM_ERRO_PORTS_INI);
        return false;
    }
    text = std::move(file.text);
    return true;
}

}  // namespace

int int_read() {
    std::string file;
    if (!read_ports_file(file)) return -1;
    std::string_view text = file;
    if (!read_path_line(text, DevX)) {
        set_last_error(QVCOM_ERRO_PORTS_INI);
        return -1;
    }
    // Line 2 is optional: without it DevY keeps what it held.
    read_path_line(text, DevY);
    return 1;
}

int read_port_paths(std::string &comx, std::string &comy) {
    comx.clear();
    comy.clear();
    std::string file;
    if (!read_ports_file(file)) return -1;
    std::string_view text = file;
    char x[sizeof DevX] = {};
    char y[sizeof DevY] = {};
    if (!read_path_line(text, x)) {
        set_last_error(QVCOM_ERRO_PORTS_INI);
        return -1;
    }
    read_path_line(text, y);
    comx = x;
    comy = y;
    return 1;
}

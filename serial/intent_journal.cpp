/*
 * Stores a small record, an Intent made of a kind and ordered key/value fields, as a text file or
 * as a record in a work folder, and reads it back so that interrupted work can be finished or
 * undone later. encode writes a heading line, a "tipo" line, one escaped "key=value" line per
 * field and a closing "campos" count. decode accepts that form and three older layouts, turning
 * each into an Intent. Journal writes and removes either through atomic_file in a plain directory
 * or through a WorkFolder's records, and read reports none, damaged or an intent. recover passes
 * an intent of the expected kind to its owner and removes the journal once the owner reports
 * finished or undone.
 */
#include "intent_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstdio>

#include "atomic_file.h"
#include "posix_io.h"

namespace intent_journal {

namespace {

constexpr std::string_view kHeading = "tramelino-intencao=1";
constexpr std::string_view kKindKey = "tipo";
constexpr std::string_view kCountKey = "campos";

// Keys hold only letters, digits, '.', '_' and '-', so a key never contains '=' or a line end, and
// the first '=' on a line always ends the key even when the value holds more of them.
bool valid_key(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// Backslash, line ends and the other control bytes are escaped so every value stays on one line;
// bytes 0x80 and above pass through unchanged. A tab, for example, becomes "\x09".
void append_escaped(std::string &out, std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (byte < 0x20 || byte == 0x7f) {
            // "\x" plus two hex digits is four characters, and with the terminating NUL that fits
            // in eight.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
}

// Only lowercase digits are accepted, matching the "%02x" that append_escaped writes, so "\x0A" is
// refused.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reverses append_escaped. A lone trailing backslash, a "\x" without two hex digits after it, or
// any other escape letter makes the whole value invalid, not just that byte.
std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 'x': {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

// The lines of a text that ends with a line end; nullopt when it does not.
std::optional<std::vector<std::string_view>> lines_of(std::string_view bytes) {
    // A last line without its line end makes the whole text unreadable. Because the text ends in
    // '\n', no empty line is produced after it and the list is never empty.
    if (bytes.empty() || bytes.back() != '\n') return std::nullopt;
    std::vector<std::string_view> lines;
    for (std::size_t from = 0, end; (end = bytes.find('\n', from)) != std::string_view::npos; from = end + 1)
        lines.push_back(bytes.substr(from, end - from));
    return lines;
}

std::optional<Intent> decode_current(std::string_view bytes) {
    const auto lines = lines_of(bytes);
    // The heading, the kind and the count lines are the minimum, so an intent without fields has
    // exactly three lines.
    if (!lines || lines->size() < 3 || (*lines)[0] != kHeading) return std::nullopt;
    Intent intent;
    for (std::size_t k = 1; k < lines->size(); ++k) {
        const std::string_view line = (*lines)[k];
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || !valid_key(line.substr(0, equals))) return std::nullopt;
        const std::string key(line.substr(0, equals));
        std::optional<std::string> value = unescaped(line.substr(equals + 1));
        if (!value) return std::nullopt;
        if (k == 1) {
            if (key != kKindKey || value->empty()) return std::nullopt;
            intent.kind = std::move(*value);
        } else if (k + 1 == lines->size()) {
            if (key != kCountKey || *value != std::to_string(intent.fields.size())) return std::nullopt;
        } else {
            if (intent.find(key)) return std::nullopt;  // written once each: a repeat is no journal of ours
            intent.fields.emplace_back(key, std::move(*value));
        }
    }
    return intent;
}

// ---- The forms earlier versions wrote ------------------------------------------

// A size written in decimal; nullopt for anything else.
std::optional<std::size_t> decimal(std::string_view text) {
    return posix_io::parse_whole_number(text, std::size_t{0}, std::numeric_limits<std::size_t>::max());
}

// "tramelino deteccao 1\n<QVCOM.ini size> <ports.ini size, or ->\n" and
// both files' bytes.
std::optional<Intent> decode_old_detection(std::string_view bytes) {
    constexpr std::string_view heading = "tramelino deteccao 1\n";
    // Example: "tramelino deteccao 1\n5 -\nhello" yields QVCOM.ini = "hello" and no ports.ini. The
    // bytes after the sizes line must add up exactly to the two sizes.
    if (!bytes.starts_with(heading)) return std::nullopt;
    const std::size_t line_end = bytes.find('\n', heading.size());
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view sizes = bytes.substr(heading.size(), line_end - heading.size());
    const std::size_t space = sizes.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<std::size_t> config_size = decimal(sizes.substr(0, space));
    const bool has_ports = sizes.substr(space + 1) != "-";
    // "-" means there is no ports file, and it counts as size 0 in the total.
    const std::optional<std::size_t> ports_size = has_ports ? decimal(sizes.substr(space + 1)) : std::size_t{0};
    const std::string_view body = bytes.substr(line_end + 1);
    if (!config_size || !ports_size || body.size() != *config_size + *ports_size) return std::nullopt;
    Intent intent{"deteccao", {}};
    intent.set("QVCOM.ini", std::string(body.substr(0, *config_size)));
    if (has_ports) intent.set("ports.ini", std::string(body.substr(*config_size)));
    return intent;
}

// "tramelino-trilha 1\n" and "<key> <value>" lines.
std::optional<Intent> decode_old_trail(std::string_view bytes) {
    const auto lines = lines_of(bytes);
    if (!lines || (*lines)[0] != "tramelino-trilha 1") return std::nullopt;
    Intent intent{"trilha", {}};
    for (std::size_t k = 1; k < lines->size(); ++k) {
        const std::size_t space = (*lines)[k].find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        // Unlike the current form, a repeated key here does not refuse the text: set overwrites
        // the earlier value, so the later line wins.
        intent.set(std::string((*lines)[k].substr(0, space)), std::string((*lines)[k].substr(space + 1)));
    }
    return intent;
}

// "sha256=<hex> arquivo=<reading> antes=<inode>\n".
std::optional<Intent> decode_old_stitch(std::string_view bytes) {
    const auto lines = lines_of(bytes);
    if (!lines || lines->size() != 1) return std::nullopt;
    Intent intent{"costura", {}};
    std::string_view line = (*lines)[0];
    // The three words must come in this order, separated by single spaces, each starting with its
    // key and '='. Anything left after the third word refuses the line.
    for (const std::string_view key : {"sha256", "arquivo", "antes"}) {
        // When no space remains, npos is clamped to the line's size, so the last word takes the
        // rest of the line.
        const std::size_t space = std::min(line.find(' '), line.size());
        const std::string_view word = line.substr(0, space);
        if (!word.starts_with(key) || word.size() <= key.size() || word[key.size()] != '=') return std::nullopt;
        intent.set(std::string(key), std::string(word.substr(key.size() + 1)));
        line.remove_prefix(std::min(space + 1, line.size()));
    }
    if (!line.empty()) return std::nullopt;
    return intent;
}

// A journal's bytes, bounded: past kCapacity it is no journal of ours.
// The file itself, never a link planted under its name. 0 or errno.
int read_bounded(const std::string &path, std::string &bytes) {
    posix_io::SmallFile file = posix_io::read_small_file(path, kCapacity, posix_io::Links::refuse);
    bytes = std::move(file.text);
    return file.error;
}

}  // namespace

// A key keeps the position of its first set; setting it again overwrites the value in place
// instead of appending.
void Intent::set(const std::string &key, std::string value) {
    for (auto &[name, held] : fields) {
        if (name == key) {
            held = std::move(value);
            return;
        }
    }
    fields.emplace_back(key, std::move(value));
}

const std::string *Intent::find(std::string_view key) const {
    for (const auto &[name, value] : fields)
        if (name == key) return &value;
    return nullptr;
}

// A missing key and an empty value both give an empty string; use find to tell them apart.
std::string Intent::value(std::string_view key) const {
    const std::string *found = find(key);
    return found ? *found : std::string();
}

std::string encode(const Intent &intent) {
    std::string out(kHeading);
    out += "\n";
    out += kKindKey;
    out += "=";
    append_escaped(out, intent.kind);
    out += "\n";
    for (const auto &[key, value] : intent.fields) {
        out += key + "=";
        append_escaped(out, value);
        out += "\n";
    }
    // decode checks this count against the field lines it read, so a text that lost field lines
    // does not decode.
    out += std::string(kCountKey) + "=" + std::to_string(intent.fields.size()) + "\n";
    return out;
}

std::optional<Intent> decode(std::string_view bytes) {
    // Texts over kCapacity are refused before any parsing. The current form is chosen by its
    // heading alone, and the older forms are tried in turn, with the first match winning.
    if (bytes.size() > kCapacity) return std::nullopt;
    if (bytes.starts_with(kHeading)) return decode_current(bytes);
    if (auto intent = decode_old_detection(bytes)) return intent;
    if (auto intent = decode_old_trail(bytes)) return intent;
    return decode_old_stitch(bytes);
}

Journal::Journal(std::string directory, std::string name) : directory_(std::move(directory)), name_(std::move(name)) {}

Journal::Journal(atomic_file::WorkFolder &folder, std::string name) : name_(std::move(name)), folder_(&folder) {}

std::string Journal::path() const {
    // With a work folder, the path is reported under atomic_file::kWorkFolder and directory_ plays
    // no part.
    if (folder_) return std::string(atomic_file::kWorkFolder) + "/" + name_;
    // With an empty directory, the bare name is used, relative to the current directory.
    return directory_.empty() ? name_ : directory_ + "/" + name_;
}

int Journal::write(const Intent &intent) const {
    // Refused before anything is written: an empty kind or an invalid key would produce text that
    // decode_current rejects.
    if (intent.kind.empty() ||
        !std::all_of(intent.fields.begin(), intent.fields.end(), [](const auto &field) { return valid_key(field.first); }))
        return EINVAL;
    const std::string bytes = encode(intent);
    // EFBIG is returned because read would refuse a journal larger than kCapacity.
    if (bytes.size() > kCapacity) return EFBIG;
    return folder_ ? folder_->put_record(name_, bytes) : atomic_file::replace(directory_, name_, bytes);
}

int Journal::remove() const {
    if (folder_) {
        const int error = folder_->erase_record(name_);
        return error == ENOENT ? 0 : error;
    }
    // A journal that is already gone counts as removed. After an unlink the directory is synced
    // through atomic_file::sync_directory.
    if (::unlink(path().c_str()) < 0) return errno == ENOENT ? 0 : errno;
    atomic_file::sync_directory(directory_);
    return 0;
}

Journal::Found Journal::read() const {
    Found found;
    std::string bytes;
    int error = 0;
    if (folder_) {
        // get_record leaves errno at ENOENT when there is none, and
        // untouched (0 here) when the record is too big.
        errno = 0;
        if (!folder_->get_record(name_, bytes)) error = errno != 0 ? errno : EFBIG;
    } else {
        error = read_bounded(path(), bytes);
    }
    // Only ENOENT returns the default-constructed result. Any other read error, and bytes that
    // decode refuses, are reported as damaged, with error 0 in the latter case.
    if (error == ENOENT) return found;
    found.state = State::damaged;
    found.error = error;
    if (error != 0) return found;
    if (std::optional<Intent> intent = decode(bytes)) {
        found.state = State::intent;
        found.intent = std::move(*intent);
    }
    return found;
}

Recovered recover(const Journal &journal, std::string_view kind, const std::function<Outcome(const Intent &)> &owner) {
    const Journal::Found found = journal.read();
    if (found.state == Journal::State::none) return Recovered::nothing;
    // A journal of another kind is reported as damaged and left in place, and owner is not called.
    if (found.state == Journal::State::damaged || found.intent.kind != kind) return Recovered::damaged;
    switch (owner(found.intent)) {
    case Outcome::kept: return Recovered::kept;
    // The journal is removed only after owner returns, and the result of remove is ignored. A kept
    // outcome leaves the journal for a later recover.
    case Outcome::finished: journal.remove(); return Recovered::finished;
    case Outcome::undone: journal.remove(); return Recovered::undone;
    }
    // Reached only for an Outcome value outside the three named cases, which is treated as kept.
    return Recovered::kept;
}

}  // namespace intent_journal

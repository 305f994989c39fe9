/*
 * Copies reading text out of the printer's record stream, keeping its state between chunks so a
 * record may be split anywhere. feed() runs a three-state machine and hands each "!" header byte
 * to take_header_byte(), which decides whether it is a progress record. position() and resume()
 * carry only that state, not the counts or the digits.
 */
#include "core/reading_parser.h"

#include <optional>
#include <string_view>

#include "posix_io.h"

namespace {
// Offsets count from the "!" as 0; a header ends when the next offset reaches its length.
constexpr int kRecordHeader = 12;
constexpr int kProgressHeader = 15;
constexpr int kFirstDigit = 12;
constexpr char kProgressCode[] = "217";  // at offsets 2-4 of a progress record
}  // namespace

std::size_t ReadingParser::feed(std::span<const unsigned char> chunk, std::string &text) {
    std::size_t taken = 0;
    for (unsigned char byte : chunk) {
        // The end marker has been taken: later bytes, even in the same chunk, are left uncounted
        // for the caller.
        if (finished_) return taken;
        // Counted before the switch, so the "+" itself is included in the returned count.
        ++taken;
        switch (state_) {
        case State::text:
            if (byte == '!') {
                state_ = State::record_header;
                header_offset_ = 1;
                progress_candidate_ = true;
            } else if (byte == '>') {
                state_ = State::text_header;
                progress_mode_ = false;
            } else if (byte == '+') {
                finished_ = true;
            } else {
                text.push_back(static_cast<char>(byte));
                ++text_bytes_;
            }
            break;
        case State::text_header:
            state_ = State::text;  // the one byte after ">"
            break;
        case State::record_header:
            take_header_byte(byte);
            break;
        }
    }
    return taken;
}

void ReadingParser::take_header_byte(unsigned char byte) {
    const int offset = header_offset_++;
    if (offset >= 2 && offset <= 4 && progress_candidate_) {
        // Example: header "!x217" keeps the candidate through offsets 2-4; one byte that does not
        // match ends it for the rest of the header.
        progress_candidate_ = (byte == static_cast<unsigned char>(kProgressCode[offset - 2]));
        if (!progress_candidate_) progress_mode_ = false;
    }
    if (progress_candidate_ && offset >= kFirstDigit) {
        pending_digits_[static_cast<std::size_t>(offset - kFirstDigit)] = static_cast<char>(byte);
    }
    const int length = progress_candidate_ ? kProgressHeader : kRecordHeader;
    // For "!x217xxxxxxx045", offset 14 brings header_offset_ to 15, so the digits become "045" and
    // the text count so far is recorded.
    if (header_offset_ == length) {
        state_ = State::text;
        if (progress_candidate_) {
            digits_ = pending_digits_;
            progress_text_bytes_ = text_bytes_;
            progress_mode_ = true;
        }
    }
}

std::string ReadingParser::position() const {
    switch (state_) {
    case State::text: return "T";
    case State::text_header: return "X";
    case State::record_header: break;
    }
    return "H" + std::to_string(header_offset_) + (progress_candidate_ ? "p" : "r");
}

bool ReadingParser::resume(std::string_view position) {
    ReadingParser resumed;
    if (position == "T") {
        resumed.state_ = State::text;
    } else if (position == "X") {
        resumed.state_ = State::text_header;
    } else if (position.size() >= 3 && position.front() == 'H') {
        const char kind = position.back();
        if (kind != 'p' && kind != 'r') return false;
        // The bounds are 1 and length - 1 (1-14 for "p", 1-11 for "r"), the offsets a header can
        // stand at.
        const int length = kind == 'p' ? kProgressHeader : kRecordHeader;
        const std::optional<int> offset =
            posix_io::parse_whole_number(position.substr(1, position.size() - 2), 1, length - 1);
        if (!offset) return false;
        resumed.state_ = State::record_header;
        resumed.header_offset_ = *offset;
        resumed.progress_candidate_ = kind == 'p';
    } else {
        return false;
    }
    // The percentage shown belongs to the run that saw it; only the place in
    // the stream carries over.
    *this = resumed;
    return true;
}

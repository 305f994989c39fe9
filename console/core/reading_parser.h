// reading_parser.h - picks the reading text out of the printer's records.
//
// Principles of operation: the printer streams records inside its messages;
// the library hands them over in chunks cut anywhere, so this parser keeps
// its place between chunks and treats the delivered bytes as one stream.
//   "!"  starts a record whose 12-byte header (the "!" included) is skipped;
//        when bytes 2-4 after the "!" are "217" it is a progress record of
//        15 bytes whose bytes 12-14 are the percentage digits.
//   ">"  starts a text record with a 2-byte header.
//   "+"  ends the reading; nothing after it belongs to it.
// Every other byte is reading text, kept unchanged and in order. Header bytes
// are skipped without being taken as markers; a marker byte in the text
// still acts as a marker, as the printer's format has it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

class ReadingParser {
public:
    // Appends the reading text found in chunk to text. Returns how many
    // bytes belong to the reading: all of them, or up to its end marker.
    std::size_t feed(std::span<const unsigned char> chunk, std::string &text);

    bool finished() const { return finished_; }

    // Where in the records the parser stands, as a short word ("T" in text,
    // "X" after ">", "H5p" five bytes into a record header that may still be
    // a progress record): what a run hands to the next one that follows the
    // same stream. resume() takes such a word back; false (and the parser
    // unchanged) for anything else.
    std::string position() const;
    bool resume(std::string_view position);
    // True while the last record seen was a progress record.
    bool progress_mode() const { return progress_mode_; }
    // The three percentage digits of the latest progress record, as sent.
    const std::array<char, 3> &progress_digits() const { return digits_; }
    // How much reading text came before the latest progress record: what
    // its percentage counts (the text after it, in the same chunk, does not).
    std::size_t progress_text_bytes() const { return progress_text_bytes_; }

private:
    enum class State { text, record_header, text_header };

    void take_header_byte(unsigned char byte);

    State state_ = State::text;
    int header_offset_ = 0;          // offset of the next byte from the record's "!"
    bool progress_candidate_ = false;  // bytes 2-4 so far match "217"
    std::array<char, 3> pending_digits_{};
    std::array<char, 3> digits_{'0', '0', '0'};
    bool progress_mode_ = false;
    bool finished_ = false;
    std::size_t text_bytes_ = 0;           // reading text handed out so far
    std::size_t progress_text_bytes_ = 0;
};

// port_note.h - what a run leaves for the next one of a reading still
// arriving on a printer's port.
//
// Principles of operation: a printer that accepted a command sends the
// whole reading whatever the program does. A run that stops following it
// before its end marker (a cancel, a signal, kill -9, a dropped line,
// leaving the menu, a detection) leaves a note keyed by the port's device
// path, so the next run on that port, whoever starts it and from whatever
// directory, first takes the rest and drops it.
//
// The notes live in one directory for the whole machine (/run/lock/tramelino,
// on the tmpfs every user can write), sticky like /run/lock itself: each user
// writes only a file of their own, named after the device and the user id
// ("%2Fdev%2FttyUSB0@1000"), and nobody can replace or remove another's. A
// reader takes the newest note of any user for the device, and only a
// regular file owned by the user its name says, read without following
// links. A run that saw the reading end writes "ended" over its own note,
// so an older note of another user counts no more.
//
// One line of words "key=value":
//   versao=1 escrita=<ms> ultimo_byte=<ms> silencio=<ms> analisador=<pos> estado=chegando|terminada
// times in milliseconds of the wall clock since 1970; analisador is the
// stream parser's place (ReadingParser::position()), or "?" when the run did
// not know it (a note written while the reading arrived: the run may have
// been killed anywhere after it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct PortNote {
    std::int64_t written_ms = 0;    // when the note was written
    std::int64_t last_byte_ms = 0;  // the reading's last byte, or when the run stopped listening
    std::int64_t silence_ms = 0;    // the silence after which the reading counts as ended
    std::string parser = "?";       // the parser's place, "?" unknown
    bool arriving = false;          // false: the reading ended
};

// The directory of the notes; tests point it elsewhere (set_port_note_directory).
std::string port_note_directory();
void set_port_note_directory(std::string directory);

// The line of a note, and the note of a line (nullopt for anything malformed
// or out of bounds: negative times, a silence over a day).
std::string format_port_note(const PortNote &note);
std::optional<PortNote> parse_port_note(const std::string &line);

// Writes this user's note for the device (a new file renamed over the old
// one). False when the directory or the file cannot be had; the run then
// only loses this knowledge.
bool write_port_note(const std::string &device, const PortNote &note);
// The reading on the device has ended: this user's note goes, or says
// "ended" when another user's note for the device is there.
void settle_port_note(const std::string &device);
// The newest note of any user for the device; nullopt when none (or none
// sound). Notes written later than a minute from now are not believed.
std::optional<PortNote> read_port_note(const std::string &device);

// Milliseconds of the wall clock since 1970.
std::int64_t wall_clock_ms();

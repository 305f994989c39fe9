// port_note.h - what a run leaves for the next one of a reading still
// arriving on a printer's port.
//
// Principles of operation: a printer that accepted a command sends the
// whole reading whatever the program does. A run that stops following it
// before its end marker (a cancel, a signal, kill -9, a dropped line,
// leaving the menu, a detection) leaves a note keyed by the port's identity
// (its device number, port_identity.h), so the next run on that port,
// whoever starts it, from whatever directory and by whatever name of the
// port (a udev link, a by-id name, the device itself), first takes the rest
// and drops it.
//
// The notes live in one directory for the whole machine (/run/lock/tramelino,
// on the tmpfs every user can write), sticky like /run/lock itself: each user
// writes only a file of their own, named after the port and the user id
// ("188:0@1000"), readable by all whatever the umask, and nobody can replace
// or remove another's. It is written through a temporary made exclusively in
// that directory, synced and renamed. The directory is trusted only when
// root or this user owns it; a note is read only when it is a regular file
// owned by the user its name gives, read without following links.
//
// An arriving note holds until its own silence limit has run out, whatever
// another user's note says: no note can end another's for anyone else. Only
// a user's own ended note ("estado=terminada", written when the operator or
// the command line's --sem-espera ended the wait knowingly) sets aside, for
// that user alone, the arriving notes written before it. A note written
// after now is not believed. Times count on CLOCK_BOOTTIME (they need to
// hold only until the machine restarts, and a step of the wall clock moves
// none of them), with the boot they belong to: a note of another boot is
// none.
//
// One line of words "key=value":
//   versao=2 arranque=<boot id> escrita=<ms> ultimo_byte=<ms> silencio=<ms> analisador=<pos> estado=chegando|terminada
// times in milliseconds of CLOCK_BOOTTIME; analisador is the stream parser's
// place (ReadingParser::position()), or "?" when the run did not know it (a
// note written while the reading arrived: the run may have been killed
// anywhere after it). Notes of the first version (wall-clock times, keyed
// by the path as configured) are never read: their names are not a port's
// identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct PortNote {
    std::string boot;               // the boot the times belong to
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

// Writes this user's note for the port `device` leads to. False, with errno
// set, when the note cannot be had (no such port, the directory missing,
// not writable or not trusted): the caller tells the operator.
bool write_port_note(const std::string &device, const PortNote &note);
// Whether this user's notes for the port `device` leads to can be written:
// a port, and a trusted notes directory (made when missing) that this user
// may write in. False, with errno set, otherwise.
bool port_notes_usable(const std::string &device);
// The reading on the port has ended as far as this run knows: this user's
// note goes. Another user's arriving note holds until its silence has run
// out.
void settle_port_note(const std::string &device);
// The note that holds for the port `device` leads to: of the arriving notes
// of this boot whose silence has not run out (and not written before this
// user's own ended note), the one that ends last; when
// none, the newest note believed. nullopt when none (or none sound). A note
// written after now is not believed.
std::optional<PortNote> read_port_note(const std::string &device);

// Milliseconds of CLOCK_BOOTTIME, and this boot's identity
// (/proc/sys/kernel/random/boot_id).
std::int64_t boot_clock_ms();
const std::string &boot_identity();
// A note stamped now, of this boot.
PortNote port_note_now();

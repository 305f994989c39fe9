// audit.h - the audit trail of the captures: what proves later which file
// came from which capture.
//
// Every capture, complete or not, appends one line to "leituras.log" (one
// write, O_APPEND, synced). A completed reading also gets its SHA-256 in
// "<file>.sha256" beside it, in sha256sum's format and written like the
// reading (temporary file, then renamed), and a copy in "historico/" named
// after its local completion time that never replaces an earlier copy. All
// of it is written after the reading file is committed and touches only its
// own files: an audit failure is reported, never lets the reading suffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sha256.h"

inline constexpr char kCaptureLog[] = "leituras.log";
inline constexpr char kHistoryDirectory[] = "historico";

// A finished capture as the trail records it.
struct CaptureAudit {
    std::string command;     // the command text sent (or meant to be sent)
    std::string outcome;     // one word: "concluida", "cancelada", ...
    bool completed = false;  // the reading file holds a whole reading
    std::size_t text_bytes = 0;  // reading text received
    std::chrono::steady_clock::duration duration{};
    std::string file;        // the file written (reading or partial); empty when none
    // A completed reading's "<file>.sha256" and history copy; without them
    // (a part of a long job) its SHA-256 still goes into the log line.
    bool checksum_and_copy = true;
    // The kind's `_parcial` file: a completed reading moves it aside.
    std::string partial_file;
    // Who ended the wait for an earlier reading knowingly ("operador",
    // "opcao"); empty when nobody did.
    std::string wait_ended_by;
};

struct AuditReport {
    std::string sha256;        // completed readings: 64 lower-case hex digits
    std::string history_copy;  // e.g. "historico/20261212-203015-leiturax.txt"; empty when not made
    // What could not be written, one sentence each (Portuguese, no accents),
    // for the operator: the reading itself is not affected.
    std::vector<std::string> warnings;
};

// Writes the trail of a capture that ended at `ended` (wall clock). For a
// completed reading: its checksum file and history copy, then the log line.
AuditReport record_capture(const CaptureAudit &capture, std::time_t ended);

// The log line of a text a killed run left, dated `ended` (when the text was
// last written), appended only when the log does not hold it yet: a run
// killed again before the text was kept writes the same line, once.
void record_capture_once(const CaptureAudit &capture, std::time_t ended, std::vector<std::string> &warnings);

// A completed reading, committed with its trail.
struct CommitReport {
    bool committed = false;  // the reading took its name
    int error = 0;           // errno when it did not: the old file stays
    AuditReport audit;       // the trail, when committed
};

class ReadingFile;

// Commits a whole reading (`capture.file` names it) and writes its trail
// so that a process killed at any instant leaves a state the next run
// completes: a journal first (file, temporary, SHA-256, log line, synced),
// then the commit, the checksum file, the history copy, the log line and
// the stale `_parcial` moved aside; the journal last. Not committed (the
// journal could not be written, or the sync or the rename was refused): the
// old file stays, nothing of the trail is written; the caller records the
// failure.
CommitReport commit_reading(ReadingFile &file, const CaptureAudit &capture, std::time_t ended);

// What killed runs left in the working directory, done before anything
// else, through the one recovery of intent journals (intent_journal.h): a
// detection's update of QVCOM.ini and ports.ini completed; every journal's
// trail finished; every reading's temporary kept as its kind's `_parcial`
// file (copied to historico/ first, the earlier `_parcial` moved aside);
// other temporaries removed. A journal that cannot be used stays as it was.
// What could not be done, one sentence each, for the operator.
std::vector<std::string> finish_interrupted_work();

// Moves a kind's `_parcial` file out of the way before a newer text takes
// its name, or once a complete reading made it stale: into historico/
// (named after its own time), or simply removed when its copy is already
// there. A file that cannot be moved stays.
void move_partial_aside(const std::string &partial, std::vector<std::string> &warnings);

// A part's `_parcial` file (in a long job's folder) before a newer text
// takes its name: renamed beside itself, after its own time
// ("0011-0020_parcial-20261213-111500.txt"), so the folder keeps every text.
void keep_earlier_partial_beside(const std::string &partial, std::vector<std::string> &warnings);

// Appends one line to a file in one write (O_APPEND, created if missing,
// never through a symbolic link) and syncs it. 0 or errno.
int append_line(const std::string &path, const std::string &line);

// ---- The pieces, for the tests -------------------------------------------------

// The checksum file's line: hex, two spaces, the file name, a line end.
std::string checksum_line(const std::string &sha256, const std::string &file_name);
// The history copy's name for a reading completed at local time `local`,
// without the directory: "AAAAMMDD-HHMMSS-leiturax.txt"; `attempt` > 1 adds
// "_002", "_003", ... before the extension, for more copies within one
// second: the names sort in the order the copies were made.
std::string history_name(const std::string &reading_name, const std::tm &local, int attempt = 1);
// The same as a stem and an extension ("AAAAMMDD-HHMMSS-leiturax", ".txt"),
// for atomic_file's numbered names.
std::pair<std::string, std::string> history_stem(const std::string &reading_name, const std::tm &local);
// One log line, line end included.
std::string capture_log_line(const CaptureAudit &capture, const std::tm &local, long utc_offset_seconds,
                             const std::string &sha256);

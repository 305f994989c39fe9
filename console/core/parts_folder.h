// parts_folder.h - the folder of a long reading taken in parts.
//
// "<reading>.partes/" beside the reading file holds the job's arguments
// (TRABALHO), every committed part ("<first>-<last>.txt", committed like a
// reading file), a line per committed part in SHA256SUMS (sha256sum's
// format: `sha256sum -c SHA256SUMS` checks them all), the time each capture
// of a part took (DURACOES: the job's log line gives their sum, over all its
// runs) and the partial text of a part that did not complete. The order of the steps makes every moment
// safe to die at: a part is renamed into place before its line is appended,
// so a part without a line is whole (and is taken in on the next run); a
// part that fails its check is moved aside, its line kept beside it first
// ("<part>.invalido-<time>.sha256"), before the line leaves SHA256SUMS;
// the stitched reading's SHA-256 is noted in COSTURA with the reading file
// it is to replace, then it is committed with its trail (journaled, like
// any reading), then the folder leaves for historico/. A folder whose parts
// are all committed is stitched again, unless COSTURA shows the commit was
// made (the reading file was replaced, and holds that text): then its trail
// was finished by the journal, only the move was left, and nothing is
// recorded twice. Nothing is ever deleted.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "posix_io.h"

inline constexpr char kPartsSums[] = "SHA256SUMS";
inline constexpr char kPartsJob[] = "TRABALHO";
// The stitch about to be committed, an intent journal (intent_journal.h) of
// kind "costura": its SHA-256, the reading file and the inode of the file it
// replaces (antes, 0: none).
inline constexpr char kPartsStitch[] = "COSTURA";
// The time of every capture of a part, in all the job's runs: one line each,
// "<milliseconds> <part> <resultado>".
inline constexpr char kPartsTimes[] = "DURACOES";
// Why an unfinished job's folder went to historico/ (--abandonar).
inline constexpr char kPartsAbandoned[] = "ABANDONADO";

// The printer a job's parts come from, as the folder records it: its
// serial (the "FAB:" line every fiscal document carries) and the port it
// was reached through. An empty field is not known.
struct JobPrinter {
    std::string serial;  // "BE091010100011223344"
    std::string port;    // the port's identity, "188:0" (port_identity.h)
    std::string device;  // the port's canonical path, for messages only
    bool known() const { return !serial.empty() || !port.empty(); }
    bool operator==(const JobPrinter &) const = default;
};
// For messages: "ECF de numero de fabricacao BE0910... (porta /dev/ttyUSB0)".
std::string describe_printer(const JobPrinter &printer);
// Whether a part from `current` belongs with parts from `recorded`: the
// same serial; without a serial on either side, the same port. A record
// that knows neither (a folder of an older version) takes any printer.
bool same_printer(const JobPrinter &recorded, const JobPrinter &current);
// What `current` adds to `recorded`: the fields it did not know.
JobPrinter learned(const JobPrinter &recorded, const JobPrinter &current);
// The serial on the first "FAB:" line of a reading's text, read from the
// descriptor's start; "" when the text has none.
std::string printer_serial(int text);

// "leituramf.partes" or "leituramfd.partes" for "leituramf.txt", "leituramfd.txt".
std::string parts_folder_name(const std::string &reading_file);

class PartsFolder {
public:
    explicit PartsFolder(std::string path) : path_(std::move(path)) {}

    const std::string &path() const { return path_; }
    // "leituramfd.partes/0001-0010.txt"
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    enum class Held { held, absent, in_use, failed };
    // Takes the folder for this run alone, until the object is dropped: an
    // exclusive lock on the folder itself, taken without waiting (in_use:
    // another run holds it). `create`: the folder is made first when there
    // is none; otherwise absent says there is none, and nothing is written.
    // A folder moved away (to historico/) while this run waited for it is
    // not the one named: it is looked up again.
    Held hold(bool create, int &error);

    // The log's command for a part of the job `held` (its canonical words).
    using PartCommand = std::function<std::string(const std::string &held, const std::string &part_file)>;

    enum class Opened { created, resumed, other_job, failed };
    // In a held folder: records the job (its canonical arguments, and the
    // words it was typed with), or finds it holding the same job: the
    // canonical words, or the same typed words (a final date "0" typed
    // again after midnight is still that job). `held` gets the canonical
    // words the folder holds (the plan to follow when resumed), `error` an
    // errno. The text of a part a killed run left in the work folder becomes
    // that part's `_parcial` file, with its log line (`command_of` names the
    // part's command in it) written once, before the text takes the name.
    Opened open(const std::string &arguments, const std::string &typed, std::string &held, int &error,
                const PartCommand &command_of = {});

    // The job's printer as TRABALHO records it (nothing known in a folder
    // of an older version, or before a part was accepted).
    const JobPrinter &printer() const { return printer_; }
    // Records the job's printer in TRABALHO. 0 or errno.
    int record_printer(const JobPrinter &printer);
    // Notes in the folder why it leaves unfinished. 0 or errno.
    int note_abandoned(std::time_t now, const std::string &job);

    struct Check {
        std::set<std::string> committed;   // parts whose SHA-256 matches their line
        std::vector<std::string> moved;    // "a -> b": failed the check, moved aside
        std::vector<std::string> taken_in; // whole parts whose line was missing, now listed
        std::vector<std::string> problems; // what could not be done, one sentence each
    };
    // Checks every listed part against SHA256SUMS. `names` are the plan's
    // part files: one of them present without a line was committed just
    // before a stop, and gets its line now.
    Check check(const std::vector<std::string> &names, std::time_t now);

    // Appends a committed part's line to SHA256SUMS (synced). 0 or errno.
    int record(const std::string &name, const std::string &sha256);

    // Adds a capture of a part to DURACOES (the file replaced whole). 0 or errno.
    int record_time(const std::string &name, std::chrono::milliseconds took, const std::string &outcome);
    // The sum of DURACOES: every capture of the job's parts, in all its runs.
    std::chrono::milliseconds recorded_time() const;

    // Notes the stitch about to replace the reading file. 0 or errno.
    int note_stitch(const std::string &reading_file, const std::string &sha256);
    // The stitched reading's size when COSTURA shows that an earlier run
    // committed it: the reading file was replaced and holds that text (the
    // note then stays, to leave with the folder). A note of a commit that
    // never happened is removed; the stitch is made again.
    std::optional<std::size_t> stitched_earlier(const std::string &reading_file) const;

    // Moves the folder to historico/AAAAMMDD-HHMMSS-<folder>/ (never over an
    // earlier one). The new path, or nullopt with `error`.
    std::optional<std::string> move_to_history(std::time_t now, int &error);

private:
    void keep_interrupted_texts(const std::string &held, const PartCommand &command_of);

    std::string path_;
    posix_io::UniqueFd lock_;
    std::string job_text_;  // TRABALHO's first two lines
    JobPrinter printer_;
};

class ReadingFile;
// Concatenates the parts, in order, into `out` (the caller commits it).
// Each part is hashed as it is read and must still match `sums` (same
// order); a part that does not is named in `bad_part`. Returns the bytes
// written, or nullopt with `error` (errno) or `bad_part`.
std::optional<std::size_t> stitch_parts(const PartsFolder &folder, const std::vector<std::string> &names,
                                        const std::vector<std::string> &sums, ReadingFile &out, int &error,
                                        std::string &bad_part);

// What a job's own files may hold when read back (posix_io::read_small_file):
// the lists of the most parts a job may have (SHA256SUMS, PARTES, an
// archive's log) fit with room to spare; a larger file is no job's.
inline constexpr std::size_t kJobFileLimit = 64 * 1024 * 1024;

// The SHA256SUMS lines: name -> hex (the last line of a name wins).
std::vector<std::pair<std::string, std::string>> read_sums(const std::string &path);

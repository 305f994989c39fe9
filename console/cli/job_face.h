// job_face.h - what every job of the command line shares: its messages and
// result, its lines of a capture on standard error (CaptureLines), its exit
// status, the line it captures on, and its binding to the printer of a
// larger job (JobContext, printer_on).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "cli/command_line.h"
#include "core/capture.h"
#include "core/parts_folder.h"

// Messages, on standard error: one line each, dated in a log (see
// write_messages). A closed standard error loses them and nothing else.
// Never held for good by a stalled terminal: a stop drops the rest.
bool say(FILE *stream, const std::string &text);

// The result, on standard output. False when it could not be written whole
// (a full disk, a closed pipe): a result lost, and the status says so.
bool put_result(FILE *stream, const std::string &text);

// What a lost result means: the reading itself is safe on disk.
int result_lost(FILE *err, const std::string &what);

// The exit status of a capture's end (command_line.h).
int exit_status(const CaptureResult &result);

// The command line's face of the capture: nobody types at it (a signal is
// the way to stop it), and it speaks in lines on standard error: on a
// terminal one progress line redrawn in place, otherwise only what ended it.
class CaptureLines final : public CaptureView {
public:
    // `where` names the port and speed of the run (port_and_speed).
    CaptureLines(FILE *err, bool progress_line, std::function<std::string(const std::string &)> where = {})
        : err_(err), progress_line_(progress_line), where_(std::move(where)) {}

    void progress(const CaptureStatus &status) override;
    void waiting_for_earlier(const EarlierReadingStatus &status) override;
    void earlier_wait_waived(const EarlierReadingStatus &) override;
    void completed(const CaptureStatus &status, const CaptureResult &) override;
    void interrupted(const CaptureStatus &status, const CaptureResult &result) override;
    void file_failure(const CaptureStatus &, const CaptureResult &result) override;
    void not_sent(const CaptureStatus &, const CaptureResult &result) override;

    // A long job's words after each progress line (its time left).
    void set_job_note(std::function<std::string(const CaptureStatus &)> note) { job_note_ = std::move(note); }
    bool progress_line() const { return progress_line_; }
    // A larger job's folder (JobContext::folder) before the files it names.
    void set_folder(std::string folder) { folder_ = std::move(folder); }
    void say_line(const std::string &text) {
        end_progress_line();
        say(err_, text);
    }

private:
    std::string where_words(const std::string &before, const CaptureResult &result = {}) const;
    void draw(std::string line);
    void end_progress_line();

    FILE *err_;
    const bool progress_line_;
    std::function<std::string(const std::string &device)> where_;
    std::size_t drawn_width_ = 0;
    bool told_of_earlier_ = false;
    std::function<std::string(const CaptureStatus &)> job_note_;
    std::string folder_;
};

// A reading or a parts job run as a step of a larger job (the archive):
// the printer its readings must come from, learned when not known yet (a
// reading from another printer is kept aside, never committed); the line
// to use, left open after a completed step (none: the job opens its own
// from its --porta and --velocidade, and closes it); the words after its
// progress line (the larger job's time left); and, instead of the result
// on standard output, calls for each committed part and for the committed
// reading.
struct JobContext {
    JobPrinter *printer = nullptr;
    PrinterLine *line = nullptr;
    std::function<std::string(const CaptureStatus &)> note;
    std::function<void(std::chrono::steady_clock::duration)> part_committed;
    std::function<void(const std::string &file, std::size_t bytes)> reading_committed;
    // The larger job's folder as the user typed it, with its "/", before
    // every path the step's messages name (those paths are relative to it).
    std::string folder;
};

// The words of a job's record line (TRABALHO), as the program writes it:
// one space between words. Two spaces give an empty word, so a line the
// program did not write is no job.
std::vector<std::string> record_words(const std::string &line);

// A warning of the core's (a checksum or a trail line not written, a
// leftover not moved): its paths are relative to the larger job's folder,
// so that folder, as typed, is named first.
void warn(FILE *stream, const std::string &folder, const std::string &warning);

// The printer on the other end of the open line, as far as its port tells.
JobPrinter printer_on(const PrinterLine &line);

// The line a job's captures go through, and the lines they show: the
// larger job's line when the context lends one, else one of the job's own.
struct JobLine {
    JobLine(const Job &job, const JobStreams &streams, const CaptureLimits &limits, const JobContext &context);
    JobLine(const JobLine &) = delete;
    JobLine &operator=(const JobLine &) = delete;

    std::optional<PrinterLine> own;
    PrinterLine &line;
    CaptureLines lines;
};

/*
 * Runs one reading job: with --partes it goes to run_parts, otherwise a single capture on a
 * JobLine whose line, lines and target come from the job. When the context names a printer, the
 * capture's set_aside hook compares the printer heard with it and either learns from it or diverts
 * the text to a separate evidence file. The end is reported to the context's commit callback when
 * there is one, or printed as the file and its byte count, and turned into the exit status.
 */
#include "cli/reading_job.h"

#include "cli/parts_job.h"
#include "core/messages.h"
#include "core/printer_line.h"

namespace {

// A whole reading's text, before it is committed: "" when it comes from
// `bound` (what it tells of its printer then learned), otherwise the name
// that keeps it aside as evidence.
std::string set_aside_other_printer(const PrinterLine &line, int text, JobPrinter &bound, JobPrinter &sender,
                                    const CaptureTarget &target) {
    // The sender is filled here and read afterwards by run_reading for its message; for a reading
    // file "leiturax.txt" and serial "123" a mismatch gives "leiturax_outro-ECF-123.txt", and with
    // no serial "leiturax_outro-ECF.txt".
    sender = printer_on(line);
    sender.serial = printer_serial(text);
    if (!same_printer(bound, sender)) {
        const std::string &file = target.reading_file;
        const std::size_t dot = file.rfind('.');
        return file.substr(0, dot) + "_outro-ECF" + (sender.serial.empty() ? "" : "-" + sender.serial) +
               file.substr(dot);
    }
    bound = learned(bound, sender);
    return "";
}

int run_reading(const Job &job, const JobStreams &streams, const CaptureLimits &limits, JobContext &context) {
    JobLine job_line(job, streams, limits, context);
    PrinterLine &line = job_line.line;
    CaptureLines &lines = job_line.lines;
    if (context.note) lines.set_job_note(context.note);
    CaptureTarget target = entry_target(job.entry);
    JobPrinter sender;
    // The hook captures line, sender, target and context by reference, so all must outlive
    // perform_capture; without a bound printer no hook is set.
    if (context.printer) target.set_aside = [&](int text) { return set_aside_other_printer(line, text, *context.printer, sender, target); };
    const CaptureResult result = perform_capture(lines, line, job.entry, job.command, target);
    // A larger job's line stays open for its next step.
    if (!context.line || result.end != CaptureEnd::completed) line.close_leaving_note();
    for (const std::string &warning : result.audit_warnings) warn(streams.err, context.folder, warning);
    if (result.end == CaptureEnd::other_printer) {
        say(streams.err, "Tramelino: a leitura veio de outro ECF e nao foi gravada em " + context.folder + result.reading_file +
                             ".\nO trabalho e do " + describe_printer(*context.printer) + "; a leitura veio do " +
                             describe_printer(sender) + ".\n" +
                             (result.file_written.empty() ? "O texto recebido nao pode ser guardado: " +
                                                                file_error_text(result.file_error)
                                                          : "O texto recebido foi guardado em " + context.folder + result.file_written) +
                             ".\n");
    }
    // Inside a larger job the commit callback takes the file and size instead of standard output.
    if (result.end == CaptureEnd::completed && context.reading_committed) {
        context.reading_committed(result.reading_file, result.text_bytes);
        return kExitCompleted;
    }
    if (result.end == CaptureEnd::completed &&
        !put_result(streams.out, result.reading_file + " " + std::to_string(result.text_bytes) + "\n")) {
        return result_lost(streams.err, "A leitura foi concluida e esta completa no arquivo " + result.reading_file +
                                            " (" + std::to_string(result.text_bytes) + " bytes).\n");
    }
    return exit_status(result);
}

}  // namespace

int run_reading_job(const Job &job, const std::vector<std::string> &arguments, const JobStreams &streams,
                    const CaptureLimits &limits, JobContext &context) {
    return job.parts ? run_parts(job, arguments, streams, limits, context) : run_reading(job, streams, limits, context);
}

// The dispatch: the arguments say which kind of job runs, each in a file
// of its own.
#include "cli/cli.h"

#include <unistd.h>

#include "cli/archive_job.h"
#include "cli/command_line.h"
#include "cli/detect_job.h"
#include "cli/job_face.h"
#include "cli/reading_job.h"
#include "core/calendar_date.h"

int run_job(const std::vector<std::string> &arguments, const JobStreams &streams, const CaptureLimits &limits) {
    // The archive and its check take their own arguments.
    if (const std::optional<int> status = run_archive_command(arguments, streams, limits)) return *status;
    // Anything the archive command did not claim is parsed as an ordinary job, with
    // QV_Getdataatual passed for the date.
    const Job job = parse_command_line(arguments, QV_Getdataatual);
    switch (job.kind) {
    case Job::Kind::help:
        return put_result(streams.out, help_text()) ? kExitCompleted : result_lost(streams.err, "");
    case Job::Kind::version:
        return put_result(streams.out, version_text()) ? kExitCompleted : result_lost(streams.err, "");
    case Job::Kind::usage_error:
        say(streams.err, "Tramelino: " + job.error + "\n\n" + usage_text() +
                             "Use \"Tramelino --help\" para ver todas as opcoes.\n");
        return kExitUsage;
    case Job::Kind::reading:
    {
        // An empty context: no bound printer, no commit callback and no line kept open, so the
        // reading closes its line and prints its own result.
        JobContext alone;
        return run_reading_job(job, arguments, streams, limits, alone);
    }
    case Job::Kind::detect: {
        // The detection is told whether standard error is a terminal.
        const int err_fd = fileno(streams.err);
        return run_detect_command(streams.out, streams.err, err_fd >= 0 && isatty(err_fd), job.choice);
    }
    // The menu kind, like any kind not handled above, ends with the usage status.
    case Job::Kind::menu: break;
    }
    return kExitUsage;
}

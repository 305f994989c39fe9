// archive_job.h - a printer's whole record in one folder, and its check.
//
// `Tramelino arquivo INICIAL [FINAL] ...` takes, into one folder, the X
// reading, the parameter reading, the complete fiscal memory by dates and
// the detail tape by dates (those two in parts), each through the ordinary
// job of its kind: the same capture, parts folder, trail and printer check.
// The folder's "trabalho/" holds the archive's job (TRABALHO, as a parts
// folder does) and is locked the same way while a run works the archive; once the four readings are
// in, RESUMO.txt and then SHA256SUMS, the manifest of every file, are
// written: a folder with its manifest is a finished archive, which no run
// changes again. `Tramelino verificar DIR` checks one without a printer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"

inline constexpr char kArchiveManifest[] = "SHA256SUMS";
inline constexpr char kArchiveSummary[] = "RESUMO.txt";
inline constexpr char kArchiveDefaultFolder[] = "arquivo";
// The archive's job (its TRABALHO, as a parts folder keeps it) and lock.
inline constexpr char kArchiveJobFolder[] = "trabalho";

// The status of `arquivo ...` or `verificar ...`; nullopt when the
// arguments are another job's (or ask for the help).
std::optional<int> run_archive_command(const std::vector<std::string> &arguments, const JobStreams &streams,
                                       const CaptureLimits &limits);

// Every file under `root` but its manifest and the atomic helper's work
// folder, relative to it, sorted.
std::vector<std::string> archive_files(const std::string &root);
// The usage error of the archive's commands: says it, returns exit status 2.
int archive_usage(const JobStreams &streams, const std::string &error);
// "verificar DIR" (verify_job.cpp): the exit status.
int run_verify(const std::vector<std::string> &words, const JobStreams &streams);

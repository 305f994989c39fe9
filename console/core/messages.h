// messages.h - reasons turned into words for the operator (Portuguese,
// without accents: the terminal may not show them).
#pragma once

#include <cstddef>
#include <string>

#include "qvcom.h"

// The library's reason code (QVCOM_ERRO_*) as a sentence without the final
// period, starting in lower case: "Motivo: " + text + ".".
std::string reason_text(int reason);

// The same, naming the device the reason concerns ("/dev/ttyUSB0 nao
// existe") and, for a busy port whose lock file says so, who holds it.
// Without a device in `detail` (or for a reason about no device), as above.
std::string reason_text(int reason, const QVCOM_DetalheErro &detail);

// `text` broken at spaces so that no line passes the last column of a
// terminal `columns` wide (column 79 of 80): the first line starts at
// `first_column`, the others with `indent` (a tab counts to the next
// multiple of 8).
std::string fit_lines(const std::string &text, std::size_t first_column, const std::string &indent,
                      std::size_t columns = 80);

// What the operator can do next about a reason (QVCOM_ERRO_*), one or two
// sentences naming the cable, `Tramelino detectar` or the dialout group;
// empty when the reason's own words already say it, or nothing helps.
std::string next_step_text(int reason);

// A file system error (errno value) while creating or writing a reading file.
std::string file_error_text(int error);

// Why a command the printer did not acknowledge went nowhere, one sentence:
// "O ECF nao confirmou o comando: <reason>." (or, with no link, that it was
// not sent).
std::string unacknowledged_notice(int send_reason);

// Whether a reading's file is there to be spoken of as "nao foi alterado":
// words about a file that does not exist send the operator looking for it.
bool file_is_there(const std::string &path);

// messages.h - reasons turned into words for the operator (Portuguese,
// without accents: the terminal may not show them).
#pragma once

#include <string>

// The library's reason code (QVCOM_ERRO_*) as a sentence without the final
// period, starting in lower case: "Motivo: " + text + ".".
std::string reason_text(int reason);

// A file system error (errno value) while creating or writing a reading file.
std::string file_error_text(int error);

// Why a command the printer did not acknowledge went nowhere, one sentence:
// "O ECF nao confirmou o comando: <reason>." (or, with no link, that it was
// not sent).
std::string unacknowledged_notice(int send_reason);

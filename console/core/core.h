// core.h - the console's core: everything a reading is, whoever asked for it.
//
// What this folder holds:
//   capture        sends a reading's command and follows its stream to a file
//                  (capture_send, capture_follow, capture_end, capture_estimate)
//   reading_parser the printer's stream: text, progress and the end marker
//   reading_file   a reading's file, written whole or not at all
//   audit          the trail: leituras.log, checksums, the history copies
//   printer_line   the program's one line to the printer, and its note
//   link_calls     the library as the console calls it; a run's port and limits
//   port_note      what a run leaves for the next about a port's reading
//   commands       the printer command of each reading
//   parts_plan     a long reading cut into parts; parts_folder keeps them
//   search         the printer search on a helper thread
//   calendar_date  dates as typed and as the printer takes them
//   messages       the words of the messages both faces show
//   output, waits  writing to the standard streams; every wait and the stop
//   sha256, wakeup checksums; the descriptor one thread wakes another with
// The faces (menu/, cli/) build on it; it knows nothing of screens or
// arguments: what it must tell or ask goes through an interface a face
// implements (CaptureView) or through return values.
//
// What it may include: itself and the serial library; never menu/ or cli/.
#pragma once

#include "core/capture.h"
#include "core/search.h"

// link_bench.h - the parts of link_bench, one file each. Every part prints
// its rows of the table and throws BrokenRun when a run breaks.
#pragma once

// A 100-byte frame timed to the library's ACK, against the bare floor.
void measure_answer_time(bool short_run);
// Readings streamed at the line rate into the console's capture.
void measure_capture(bool short_run);
// Readings streamed as fast as the pseudo-terminal goes.
void measure_unpaced(bool short_run);
// An open link on a quiet line: CPU time and wake-ups.
void measure_idle(bool short_run);
// How soon a cancel or a stop is heard while a fast printer never pauses.
void measure_cancel(bool short_run);
// The audit trail written at the end of a completed reading.
void measure_audit(bool short_run);

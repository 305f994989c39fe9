// detection.h - the printer search as the operator sees it: the menu's
// search screen (entry 7) and the command line's "detectar" job.
//
// Principles of operation: the library's search (QVCOM_DetectarECFComProgresso)
// runs on a helper thread of ours, which takes none of the stop signals. It
// reports each device and speed as their probing starts; the reports are kept
// under a mutex and announced through a wake-up descriptor. The console's
// thread waits in poll() on the operator's input, that wake-up and the stop
// request, shows what is being tried, and on "C" + ENTER, a stop signal or
// the end of input makes the cancel descriptor readable, which ends the
// search at once (the library never writes QVCOM.ini then).
#pragma once

#include <string>

#include "console_io.h"
#include "printer_line.h"
#include "qvcom.h"

enum class SearchEnd {
    found,      // QVCOM.ini (and ports.ini for an adapter) now name the printer
    not_found,  // no device answered, or the files could not be written
    cancelled,  // the operator typed C and ENTER
    stopped,    // a stop signal, or the operator's input ended
};

struct SearchOutcome {
    SearchEnd end = SearchEnd::not_found;
    int reason = 0;            // QVCOM_ERRO_* when not found
    QVCOM_DetalheErro detail{};  // when not found: the device it concerns, if one
    QVCOM_ECFDetectado found{};  // when found
};

// The longest a search can take, in whole seconds: the known printer's
// probe, the quick pass and the full search (see QVCOM_DetectarECF), over
// `speeds` speeds.
int search_upper_bound_seconds(int speeds, bool with_known_printer);

// The menu's search screen: clears the screen and shows each device being
// tried with its speed ("/dev/ttyS0 a 9600 bit/s"), the time spent and the
// search's upper bound, and how to cancel, until the search ends. Does not
// show the result.
SearchOutcome search_with_screen(Console &con);

// The command line's job: the search, with one line on `progress` for each
// device and speed as it starts when `show_progress`; on `result` the port
// name, device and speed found ("COMX /dev/ttyUSB0 9600"), or on `progress`
// why nothing was found. With a port or speed chosen for this run, only
// those are probed and no file is written; a device path given stands in
// for the port name. Returns the exit status: 0 found, 1 not found, 128 +
// the signal that stopped it.
int run_detect_command(Console &result, Console &progress, bool show_progress, const PortChoice &choice = {});

// The port name of a port index ("COM1" ... "COMY").
std::string port_name(int port);

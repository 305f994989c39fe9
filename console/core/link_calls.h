// link_calls.h - the serial library as the console calls it, and what a run
// is given: the port and speed chosen for it and the limits of its captures.
// Kept apart from the line itself (printer_line.h) so that a face can name
// what it hands the core without taking in how the core follows the line.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "qvcom.h"

// Set by `callback` on the library's manager thread with the byte count of
// each message it delivered, before it signals delivery_wakeup(); whoever
// takes the bytes takes it with an exchange to 0.
extern std::atomic<int> flag;
// The notification function the console hands to the library.
void callback(int bytes);

// The library as the console uses it; the tests put a scripted printer here.
struct LinkCalls {
    std::function<int(const void *data, int length)> send;
    std::function<int(void *buffer, int capacity, int seconds)> fetch;
    std::function<int()> last_error;
    // Readable once bytes have been announced through `flag` (see wakeup.h);
    // -1: none, the bytes are then taken at the end of each cycle.
    int wakeup = -1;
    // Starts the link (1 started, 0 not; last_error() says why) and closes
    // it. Empty: the link is someone else's to open and close (a test that
    // scripts the printer, or one that opened the link itself).
    std::function<int()> open;
    std::function<void()> close;
    // What the last failed opening concerns (its device); empty: nothing known.
    std::function<QVCOM_DetalheErro()> failure_detail{};
    // A line in the link's trace; empty: none.
    std::function<void(const std::string &)> note{};
    // The device path of the open link: the key of the port's notes. Empty
    // (or no call): the run keeps no notes.
    std::function<std::string()> device{};
    // A send that the stop request ends (the library's stoppable send, with
    // the stop's wake-up); empty: `send` is used, and a stop is heard only
    // once the send has returned.
    std::function<int(const void *data, int length)> send_stoppable{};
    // Whether bytes that had reached the port by `mark` (0: now, and the
    // mark is set) are still on their way to `fetch` (QVCOM_RecepcaoPendente);
    // empty: nothing is ever on its way.
    std::function<bool(unsigned long long &mark)> receiving{};
    // Ends reception before the link closes (QVCOM_EncerrarRecepcao): no
    // frame is answered after it, so none the printer counts as received is
    // lost with the link; empty: the link answers until it closes.
    std::function<void()> end_reception{};
};

// The port and speed of this run, when the command line names them
// (--porta, --velocidade); empty: QVCOM.ini's.
struct PortChoice {
    std::string port;   // a port name (COM1 ... COMY) or a device path
    std::string speed;  // "9600" ... "115200"
    bool any() const { return !port.empty() || !speed.empty(); }
};

// The serial library: QVCOM_EnviarDados, QVCOM_ObterRetorno,
// QVCOM_ObterUltimoErro, the wake-up that `callback` signals,
// QVCOM_ConfigurarInterface with `callback` (QVCOM_ConfigurarInterfaceEm
// for a port or speed chosen for this run), QVCOM_DestruirInterface,
// QVCOM_ObterDetalheErro, QVCOM_AnotarRastro, QVCOM_ObterDispositivo and
// QVCOM_EnviarDadosComParada with the stop request's wake-up.
LinkCalls library_link(const PortChoice &choice = {});

struct CaptureLimits {
    std::chrono::milliseconds cycle{1000};
    // A printer that accepted the command prints and reports progress while
    // it works; two minutes without a byte means it has stopped (paper out,
    // cable pulled, switched off).
    std::chrono::milliseconds silence_after_ack{120000};
    // No acknowledgement (or no link at all) and nothing received: after the
    // library's own answer window has passed, a short wait is enough.
    std::chrono::milliseconds silence_unacknowledged{10000};
    // Whatever ends a capture, the text that had reached the port by then
    // is taken first; the link's threads, held up by a pause of the process,
    // get this long at most to catch up with it.
    std::chrono::milliseconds catch_up{5000};
    // Pause before the completion screen.
    std::chrono::milliseconds before_report{1000};
    // A reading taken over from another run may have lost bytes with it (a
    // run killed with frames still in the library's pipe), so where its
    // records stand is not certain: its end marker counts once this much
    // quiet followed it (the printer sends its next frame as soon as a frame
    // is answered).
    std::chrono::milliseconds quiet_after_taken_over_end{2000};
    // A run that can keep no note of a reading leaves the next run nothing
    // to go by; and the run before it may have been in the same case. So,
    // before the first command on a freshly opened port, it listens this
    // long: a printer whose frame nobody answered sends it again within its
    // own answer wait (about five seconds), and those bytes start the
    // following of that reading.
    std::chrono::milliseconds listen_without_notes{6000};
};

// link_internal.h - the open link as the link core's modules share it
// (link.cpp opens, runs and closes it; exchange.cpp sends and takes
// delivered bytes). Not for applications; the tests may look inside.
#pragma once

#include "posix_io.h"
#include "serial_port.h"
#include "trace.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// The one open link of the process. Created complete by
// config_serial_interface, published through main_data, and destroyed only
// after both threads have been joined.
struct LinkRecord {
    SerialPort port;                    // the device, held (flock, lock file), non-blocking, SIGIO on input
    posix_io::UniqueFd delivery_read;   // decoded message bytes, taken by receber_mensagem
    posix_io::UniqueFd delivery_write;  // written by the manager thread
    posix_io::UniqueFd frames_in;       // frame channel, receive thread's end
    posix_io::UniqueFd frames_out;      // frame channel, manager thread's end
    posix_io::UniqueFd stop;            // eventfd: readable once the link is closing
    posix_io::UniqueFd answered;        // eventfd: readable once the sender has news (see wait_for_answer)

    std::mutex port_writes;             // frames and ACK/NAK bytes never interleave
    // False once the application ended reception (QVCOM_EncerrarRecepcao):
    // no frame is answered after that. An answer past its last look when the
    // end came is for bytes that had arrived before it, which a
    // QVCOM_RecepcaoPendente mark taken after the end still waits for.
    std::atomic<bool> answering{true};
    // How many bytes the receive thread has read from the port. Counted
    // under arrival_mutex together with the read itself, so that this count
    // plus the port's input queue (TIOCINQ) is exactly what had arrived at
    // the moment the manager looks: that is how it tells the printer's
    // resends from new frames (see thread_commManager_func).
    std::mutex arrival_mutex;
    std::uint64_t bytes_read = 0;       // guarded by arrival_mutex
    std::atomic<bool> line_down{false}; // the port hung up: nothing more will be read
    // How far the link has dealt with what arrived, in the port's byte
    // stream: the bytes read whose frames are all in the frame channel (set
    // after each read is cut), the frames put into the channel and those the
    // manager has answered and delivered (or found to be copies), and where
    // the last of these ended. What lies between arrived and dealt with is
    // still on its way to the application (see link_receiving).
    std::atomic<std::uint64_t> bytes_cut{0};
    std::atomic<std::uint64_t> frames_cut{0};
    std::atomic<std::uint64_t> frames_dealt{0};
    std::atomic<std::uint64_t> dealt_through{0};
    std::string device;                 // the path the port was opened by
    // QVCOM_RASTRO's trace, or null; set before the threads start, closed
    // after they are joined.
    std::unique_ptr<line_trace::Trace> trace;

    std::thread receiver;
    std::thread manager;

    LinkRecord() = default;
    LinkRecord(const LinkRecord &) = delete;
    LinkRecord &operator=(const LinkRecord &) = delete;
    ~LinkRecord() { stop_threads(); }

    // Wakes both threads and joins them; afterwards nothing but the caller
    // touches the descriptors.
    void stop_threads();
};

// The open link; null while there is none.
extern std::atomic<LinkRecord *> main_data;
// The application's notification function; kept when the link closes.
extern std::atomic<void (*)(int)> callbackRec;
// The last lone ACK (0x06) or NAK (0x15) seen between frames; 0 when cleared
// by the sender.
extern std::atomic<unsigned char> ackNakFlag;

// One send at a time; opening and closing wait for a send in progress.
extern std::mutex send_mutex;
// One taker of delivered bytes at a time; opening and closing wait for it.
extern std::mutex receive_mutex;

// ---- The answer handshake between the receive thread and the sender ---------

// Receive thread: records a lone ACK/NAK and wakes a waiting sender.
void record_answer(LinkRecord &link, unsigned char byte);
// Receive thread: the line is down; wakes a waiting sender.
void announce_line_down(LinkRecord &link);
// Sender: forgets any earlier answer before a frame goes out.
void clear_answer(LinkRecord &link);
// Sender: blocks until an answer arrives, the line goes down, the deadline
// passes or `stop` (-1: none) becomes readable. Returns ACK when the printer
// acknowledged since the clear (even if NAK noise followed), else NAK when it
// refused, else 0 (no answer); nothing when the stop came first. The wait is
// one poll on the answer eventfd and the stop: news wakes it at once.
std::optional<unsigned char> wait_for_answer(const LinkRecord &link, std::chrono::steady_clock::time_point deadline,
                                             int stop);

// Writes bytes to the port under port_writes. False when the write fails.
bool write_to_port(LinkRecord &link, const unsigned char *data, std::size_t size);

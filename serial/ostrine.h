// ostrine.h - what the public layer (ambrel) and the tests use of the link core.
// Not installed: applications include qvcom.h only.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "intent_journal.h"

// ---- Frame codec (frame.cpp) -------------------------------------------------

// Every buffer that holds a frame or a decoded message.
inline constexpr int kFrameCapacity = 1200;

// Frames a message for the printer. The result holds kFrameCapacity bytes of
// which the first *frame_length are the frame. Null when the frame would not
// fit (the message is refused, nothing is written past the buffer) or when
// memory runs out.
std::unique_ptr<unsigned char[]> format_command(const unsigned char *message, int length,
                                                int *frame_length);

// Checks one received frame (STX .. checksum, length bytes in a buffer of
// kFrameCapacity bytes) and decodes its message over the start of the same
// buffer. Returns the message length; 0 for a rejected frame (or an empty
// body, or a run that would outgrow the buffer).
int unformat_command(unsigned char *frame, int length);

// ---- Configuration files (config_files.cpp) ----------------------------------

// ports.ini's two device paths (COMX, COMY), each its line whole: a path of
// any length up to PATH_MAX - 1 (a /dev/serial/by-id name, say).
extern char DevX[PATH_MAX];
extern char DevY[PATH_MAX];

// QVCOM.ini: 1 read (port and speed values copied into the 50-byte buffers),
// -1 missing or malformed.
int read_config_file(char *port, char *speed);
// QVCOM.ini: 1 written, 0 index out of range or file not writable. The file
// is replaced whole (new file, then renamed): never left half written.
int write_config(unsigned port_index, unsigned speed_index);
// ports.ini with `path` as its first line (COMX), the later lines kept; DevX
// then holds the path. 1 written; 0 for a path that does not fit DevX or a
// file that cannot be read or replaced (the old file then stays as it was).
int write_comx_path(const std::string &path);
// ports.ini into DevX/DevY: 1 read, -1 missing or empty.
int int_read();
// ports.ini's two paths, read afresh (a missing line gives an empty path):
// 1 read, -1 missing or empty, with the reason set.
int read_port_paths(std::string &comx, std::string &comy);
// A detection's result: QVCOM.ini naming the port and speed and, when
// `comx_path` is not empty, ports.ini with it as line 1 (the rest kept).
// Both files change or neither: a journal written first lets the next run
// finish an update that a crash cut in two (finish_pending_update). 1
// written; 0 with the reason set, both files as they were.
int write_detection_result(unsigned port_index, unsigned speed_index, const std::string &comx_path);
// Completes a detection's update that a crash interrupted, if any: the
// journal ".deteccao_pendente" of the working directory, through the one
// recovery (intent_journal.h). Runs before anything reads the two files.
intent_journal::Recovered finish_pending_update();
inline constexpr char kDetectionJournal[] = ".deteccao_pendente";

// ---- Devices (devices.cpp) ---------------------------------------------------

// The device path of port index 0-3 ("/dev/ttyS0".."/dev/ttyS3"); empty for
// any other index.
std::string fixed_device_path(int port_index);

// The QVCOM_ERRO_* reason for an errno from opening a device.
int open_failure_reason(int error);

// Where UUCP lock files live ("/run/lock" but in the tests) and the list of
// the kernel's console devices ("/sys/class/tty/console/active").
std::string lock_directory();
std::string console_list_file();
// Whether the tests set the lock directory (pseudo-terminals then get lock
// files too, so the tests can see them).
bool lock_directory_is_private();

// ---- Link (link.cpp) and message exchange (exchange.cpp) ---------------------

int config_serial_interface(int owner, const char *port_name, const char *speed,
                            void (*notify)(int));
void destruir_interface();
// The open link's device path into buffer; its length, 0 when no link is open.
int link_device(char *buffer, int capacity);
// QVCOM_RecepcaoPendente: `mark` 0 is set to how far the bytes that reached
// the port go now; 1 while bytes up to the mark are not yet dealt with.
int link_receiving(std::uint64_t &mark);
// QVCOM_EncerrarRecepcao: no frame is answered from now on; 1, or 0 with no
// link.
int end_reception();
// A line of text in the open link's trace, if it has one.
void note_in_trace(const char *text);

// stop: a descriptor that, once readable, ends the send (nothing written
// when it already is, the answer no longer awaited otherwise); -1 for none.
int enviar_dados(const unsigned char *data, int length, int stop = -1);
int enviar_mensagem(const char *text);
int receber_mensagem(unsigned char *buffer, int capacity, int seconds);

// ---- Last failure (last_error.cpp) -------------------------------------------

void set_last_error(int code);  // one of QVCOM_ERRO_*
int last_error();
// The device a failure concerns and, when its lock file says, who holds it;
// kept until the next failure detail or clear.
void set_failure_detail(const std::string &device, int holder, const std::string &lock_file);
void clear_failure_detail();

// ---- Seams for the tests -----------------------------------------------------
// Never reachable from an application: no header that is installed declares
// them, and nothing in the product calls them.
namespace qvcom_seam {
// Points port indices 0-3 at other paths (pseudo-terminals); an empty string
// keeps the real device. reset_device_table() restores /dev/ttyS0-3.
void set_device_path(int port_index, const std::string &path);
void reset_device_table();

// Answer windows (sends and detection). Zero restores the real window: up to
// the fifth whole second of a monotonic clock, 4 to 5 s.
void set_answer_window(std::chrono::milliseconds window);
std::chrono::milliseconds answer_window();  // zero while the real one is used

// The directory where detection looks for USB serial adapters (ttyUSB*,
// ttyACM*); an empty string restores "/dev".
void set_adapter_directory(const std::string &path);

// The directory of UUCP lock files and the file that lists the console
// devices; an empty string restores "/run/lock" and
// "/sys/class/tty/console/active". While the lock directory is the tests'
// own, pseudo-terminals get lock files like serial lines.
void set_lock_directory(const std::string &path);

// Detection skips the known printer's probe and the quick pass, as it ran
// before they existed (the benchmark's comparison); false restores them.
void set_full_search_only(bool full_only);
bool full_search_only();
void set_console_list_file(const std::string &path);

// Called by the receive thread with the port descriptor between poll saying
// "readable" and the read, so a test can take the input away in that gap.
// Null (the default) calls nothing.
extern std::atomic<void (*)(int port)> port_read_hook;
}  // namespace qvcom_seam

// Where detection looks for USB serial adapters: "/dev" but in the tests.
std::string adapter_directory();

// uart.h - opening a serial device for direct use, shared by QVCOM_AbrirUART
// and detection. Not installed.
#pragma once

#include "posix_io.h"

#include <string>

// The device of port index 0-5: COM1-COM4 from the fixed table, COMX and COMY
// from ports.ini (read only while the path buffer is still empty). Empty when
// the index is out of range or ports.ini has no line for the port.
std::string uart_device_path(int port_index);

// Opens a device and takes it exclusively before anything else is done to
// it: a port that another program holds is refused (QVCOM_ERRO_PORTA_OCUPADA)
// with its settings and unread input left exactly as they were. On failure
// the result is empty and the reason is set. The descriptor is non-blocking;
// close_on_exec keeps it (and the lock) out of programs the process starts.
posix_io::UniqueFd open_uart_locked(const std::string &path, bool close_on_exec);

// Drops unread input and applies the library's line settings (8N1, raw, CR
// read as LF) at speed index 0-4. False, with the reason set, when the device
// refuses them.
bool apply_uart_settings(int fd, int speed_index);

// The line speed of speed index 0-4 in bit/s.
int uart_bits_per_second(int speed_index);

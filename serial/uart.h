// uart.h - a serial device for direct use, shared by QVCOM_AbrirUART and
// detection (opened through serial_port.h like the link's). Not installed.
#pragma once

#include "serial_port.h"

// Drops unread input and applies the direct-use line settings (8N1, raw,
// CR read as LF) at speed index 0-4. False, with the reason set, when the
// device refuses them.
bool apply_uart_settings(int fd, int speed_index);

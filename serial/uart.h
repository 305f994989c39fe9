// uart.h - the library's line settings, the one way every port it opens is
// set up: the link's own, QVCOM_AbrirUART's and detection's (all opened
// through serial_port.h). Not installed.
#pragma once

#include "serial_port.h"

// What a CR from the far end becomes for the reader: the link's frames are
// binary and keep it; a port opened directly reads it as LF, as
// QVCOM_AbrirUART promises its callers.
enum class CarriageReturn { kept, read_as_line_feed };

// Drops unread input and applies the line settings at speed index 0-4: 8N1,
// receiver on, modem lines ignored, no flow control, raw in and out, a read
// returning as soon as one byte is there. Resumed after a signal. False,
// with the reason set, when they cannot be applied: QVCOM_ERRO_LINHA_CAIU
// for a device that is gone, QVCOM_ERRO_PARAMETRO for a speed index out of
// range, QVCOM_ERRO_CONFIGURACAO when the device refuses them.
bool apply_line_settings(int fd, int speed_index, CarriageReturn carriage_return);

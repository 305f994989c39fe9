// QVCOM_AbrirUART: opens a port directly with the library's fixed line
// settings, independent of the link. The descriptor belongs to the caller.
#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"
#include "uart.h"

#include <termios.h>

#include <string>

namespace {

// 8N1, receiver on, modem lines ignored, no flow control, raw input that
// returns as soon as one byte is there. Unlike the link's own port, a CR
// from the far end is delivered as LF.
termios line_settings(speed_t speed) {
    termios settings{};
    settings.c_iflag = IGNPAR | ICRNL;
    settings.c_oflag = 0;
    settings.c_cflag = speed | CS8 | CREAD | CLOCAL;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return settings;
}

}  // namespace

bool apply_uart_settings(int fd, int speed_index) {
    if (static_cast<unsigned>(speed_index) >= static_cast<unsigned>(kSpeedCount)) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return false;
    }
    const termios settings = line_settings(speed_code(speed_index));
    ::tcflush(fd, TCIFLUSH);  // stale input is of no use to the caller
    if (posix_io::retry_on_eintr([&] { return ::tcsetattr(fd, TCSANOW, &settings); }) < 0) {
        set_last_error(errno == EIO ? QVCOM_ERRO_LINHA_CAIU : QVCOM_ERRO_CONFIGURACAO);
        return false;
    }
    return true;
}

extern "C" int QVCOM_AbrirUART(int porta, int velocidade) {
    clear_failure_detail();
    if (static_cast<unsigned>(porta) >= static_cast<unsigned>(kPortCount) ||
        static_cast<unsigned>(velocidade) >= static_cast<unsigned>(kSpeedCount)) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return -1;
    }
    const std::string path = port_device_path(porta);
    if (path.empty()) return -1;  // COMX/COMY without a line in ports.ini: the reason is set
    PortRefusal refusal;
    SerialPort port = open_serial_port(path, false, refusal);
    if (!port) {
        set_refusal(refusal);
        return -1;
    }
    if (!apply_uart_settings(port.get(), velocidade)) {
        set_failure_detail(path, 0, {});
        return -1;
    }
    set_last_error(QVCOM_ERRO_NENHUM);
    // The caller keeps the flock and TIOCEXCL with the descriptor; closing
    // it frees the port.
    return port.release_descriptor();
}

// QVCOM_AbrirUART: opens a port directly with the library's fixed line
// settings, independent of the link. The descriptor belongs to the caller.
#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"
#include "uart.h"

#include <string>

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
    if (!apply_line_settings(port.get(), velocidade, CarriageReturn::read_as_line_feed)) {
        set_failure_detail(path, 0, {});
        return -1;
    }
    set_last_error(QVCOM_ERRO_NENHUM);
    // The caller keeps the flock and TIOCEXCL with the descriptor; closing
    // it frees the port.
    return port.release_descriptor();
}

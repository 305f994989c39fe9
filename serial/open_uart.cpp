// QVCOM_AbrirUART: opens a port directly with the library's fixed line
// settings, independent of the link. The descriptor belongs to the caller.
#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"

#include <fcntl.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <string>

namespace {

constexpr std::array<speed_t, 5> kSpeeds = {B9600, B19200, B38400, B57600, B115200};

// Ports 4 and 5 come from ports.ini. The file is read only while the buffer
// is still empty; once a path is known, later edits of the file are not seen.
std::string device_path(int port_index) {
    if (port_index < 4) return fixed_device_path(port_index);
    char *const buffer = port_index == 4 ? DevX : DevY;
    if (buffer[0] == '\0') int_read();
    return buffer;
}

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

extern "C" int QVCOM_AbrirUART(int porta, int velocidade) {
    if (static_cast<unsigned>(porta) > 5) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return -1;
    }
    const std::string path = device_path(porta);
    if (path.empty()) {  // COMX/COMY without a line in ports.ini
        set_last_error(QVCOM_ERRO_PORTS_INI);
        return -1;
    }

    posix_io::UniqueFd fd(
        posix_io::retry_on_eintr([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); }));
    if (!fd) {
        set_last_error(open_failure_reason(errno));
        return -1;
    }
    if (static_cast<unsigned>(velocidade) >= kSpeeds.size()) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return -1;
    }

    const termios settings = line_settings(kSpeeds[static_cast<unsigned>(velocidade)]);
    ::tcflush(fd.get(), TCIFLUSH);  // stale input is of no use to the caller
    const int applied = posix_io::retry_on_eintr([&] { return ::tcsetattr(fd.get(), TCSANOW, &settings); });
    if (applied < 0) {
        set_last_error(errno == EIO ? QVCOM_ERRO_LINHA_CAIU : QVCOM_ERRO_CONFIGURACAO);
        return applied;
    }
    set_last_error(QVCOM_ERRO_NENHUM);
    return fd.release();
}

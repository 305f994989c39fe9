// QVCOM_AbrirUART: opens a port directly with the library's fixed line
// settings, independent of the link. The descriptor belongs to the caller.
#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"
#include "uart.h"

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <string>

namespace {

struct Speed {
    speed_t code;
    int bits_per_second;
};
constexpr std::array<Speed, 5> kSpeeds = {
    {{B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}}};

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

// Ports 4 and 5 come from ports.ini. The file is read only while the buffer
// is still empty; once a path is known, later edits of the file are not seen.
std::string uart_device_path(int port_index) {
    if (static_cast<unsigned>(port_index) > 5) return {};
    if (port_index < 4) return fixed_device_path(port_index);
    char *const buffer = port_index == 4 ? DevX : DevY;
    if (buffer[0] == '\0') int_read();
    return buffer;
}

posix_io::UniqueFd open_uart_locked(const std::string &path, bool close_on_exec) {
    const int flags = O_RDWR | O_NOCTTY | O_NONBLOCK | (close_on_exec ? O_CLOEXEC : 0);
    posix_io::UniqueFd fd(posix_io::retry_on_eintr([&] { return ::open(path.c_str(), flags); }));
    if (!fd) {
        set_last_error(open_failure_reason(errno));
        return fd;
    }
    // The lock comes first: flushing or configuring a port that another
    // program's link holds would take its unread frames and change its
    // line under it.
    if (posix_io::retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) < 0) {
        set_last_error(errno == EWOULDBLOCK ? QVCOM_ERRO_PORTA_OCUPADA : QVCOM_ERRO_RECURSOS);
        return {};
    }
    return fd;
}

bool apply_uart_settings(int fd, int speed_index) {
    if (static_cast<unsigned>(speed_index) >= kSpeeds.size()) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return false;
    }
    const termios settings = line_settings(kSpeeds[static_cast<unsigned>(speed_index)].code);
    ::tcflush(fd, TCIFLUSH);  // stale input is of no use to the caller
    if (posix_io::retry_on_eintr([&] { return ::tcsetattr(fd, TCSANOW, &settings); }) < 0) {
        set_last_error(errno == EIO ? QVCOM_ERRO_LINHA_CAIU : QVCOM_ERRO_CONFIGURACAO);
        return false;
    }
    return true;
}

int uart_bits_per_second(int speed_index) {
    if (static_cast<unsigned>(speed_index) >= kSpeeds.size()) return 0;
    return kSpeeds[static_cast<unsigned>(speed_index)].bits_per_second;
}

extern "C" int QVCOM_AbrirUART(int porta, int velocidade) {
    if (static_cast<unsigned>(porta) > 5) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return -1;
    }
    const std::string path = uart_device_path(porta);
    if (path.empty()) {  // COMX/COMY without a line in ports.ini
        set_last_error(QVCOM_ERRO_PORTS_INI);
        return -1;
    }
    posix_io::UniqueFd fd = open_uart_locked(path, false);
    if (!fd) return -1;
    if (!apply_uart_settings(fd.get(), velocidade)) return -1;
    set_last_error(QVCOM_ERRO_NENHUM);
    // The caller keeps the lock with the descriptor; closing it frees the port.
    return fd.release();
}

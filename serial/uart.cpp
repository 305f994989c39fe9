// The library's line settings (uart.h): the link's port, QVCOM_AbrirUART's
// and detection's are all set up here.
#include "uart.h"

#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"

#include <termios.h>

#include <cerrno>

bool apply_line_settings(int fd, int speed_index, CarriageReturn carriage_return) {
    if (static_cast<unsigned>(speed_index) >= static_cast<unsigned>(kSpeedCount)) {
        set_last_error(QVCOM_ERRO_PARAMETRO);
        return false;
    }
    // Built from zero: a fresh device is in cooked mode, where 0x03 and 0x15
    // would be taken as line-editing characters.
    const speed_t speed = speed_code(speed_index);
    termios settings{};
    settings.c_iflag = carriage_return == CarriageReturn::read_as_line_feed ? IGNPAR | ICRNL : IGNPAR;
    settings.c_oflag = 0;
    settings.c_cflag = speed | CS8 | CREAD | CLOCAL;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    ::tcflush(fd, TCIFLUSH);  // stale input is of no use to anyone
    if (posix_io::retry_on_eintr([&] { return ::tcsetattr(fd, TCSANOW, &settings); }) < 0) {
        set_last_error(errno == EIO ? QVCOM_ERRO_LINHA_CAIU : QVCOM_ERRO_CONFIGURACAO);
        return false;
    }
    return true;
}

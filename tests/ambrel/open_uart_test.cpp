// Opening a port directly: range checks, line settings, CR read as LF, the
// paths of COMX/COMY from ports.ini, and writing single bytes.
#include "ambrel_support.h"
#include "qvcom.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <climits>

namespace {

class OpenUartTest : public PortsInTempDir {};

// Reads what arrived on fd, waiting up to a second for the first byte.
std::string read_from(int fd) {
    // Waits with poll so a test never hangs: a timeout or a poll error both give an empty string,
    // which callers take as "nothing came"; one call returns at most 64 bytes.
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 1000) <= 0) return {};
    char bytes[64];
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
}

TEST_F(OpenUartTest, IndicesOutOfRangeOpenNothingAndLeaveNothingOpen) {
    PtyPair line;
    point_port(0, line.path());
    struct Case {
        int port;
        int speed;
    } const cases[] = {{6, 0}, {-1, 0}, {INT_MIN, 0}, {0, 5}, {0, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port) + ", speed " + std::to_string(c.speed));
        // Counting descriptors before and after shows that a refused open did not leave a
        // descriptor behind.
        const int before = open_descriptor_count();
        EXPECT_EQ(QVCOM_AbrirUART(c.port, c.speed), -1);
        EXPECT_EQ(open_descriptor_count(), before);
        EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_PARAMETRO);
    }
}

TEST_F(OpenUartTest, AppliesTheLibraryLineSettingsAtEachSpeed) {
    PtyPair line;
    point_port(2, line.path());
    // Indexed by speed index, so index 0 must yield B9600 and index 4 B115200, in this order.
    const speed_t speeds[] = {B9600, B19200, B38400, B57600, B115200};
    for (int index = 0; index < 5; ++index) {
        SCOPED_TRACE("speed index " + std::to_string(index));
        const int fd = QVCOM_AbrirUART(2, index);
        ASSERT_GE(fd, 0);
        termios settings{};
        ASSERT_EQ(::tcgetattr(fd, &settings), 0);
        EXPECT_EQ(settings.c_iflag, static_cast<tcflag_t>(IGNPAR | ICRNL));
        EXPECT_EQ(settings.c_oflag, 0u);
        EXPECT_EQ(settings.c_lflag, 0u);
        // On Linux the baud bits live inside c_cflag, so CBAUD is masked out and the speed is
        // checked through cfgetispeed and cfgetospeed instead.
        EXPECT_EQ(settings.c_cflag & ~static_cast<tcflag_t>(CBAUD),
                  static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
        EXPECT_EQ(cfgetispeed(&settings), speeds[index]);
        EXPECT_EQ(cfgetospeed(&settings), speeds[index]);
        EXPECT_EQ(settings.c_cc[VMIN], 1);
        EXPECT_EQ(settings.c_cc[VTIME], 0);
        // The next test depends on this flag: without O_NONBLOCK its first read would block
        // instead of failing at once.
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_NENHUM);
        ::close(fd);
    }
}

TEST_F(OpenUartTest, ReadsReturnAtOnceAndCarriageReturnArrivesAsLineFeed) {
    PtyPair line;
    point_port(1, line.path());
    const int fd = QVCOM_AbrirUART(1, QVCOM_VELOCIDADE_9600);
    ASSERT_GE(fd, 0);

    char byte;
    // No bytes have been written yet, so a non-blocking read fails with EAGAIN rather than
    // waiting.
    EXPECT_EQ(::read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    // With ICRNL set, each CR turns into LF on input, so "A\rB\r\n" must read back as "A\nB\n\n",
    // still five bytes.
    ASSERT_EQ(::write(line.master(), "A\rB\r\n", 5), 5);
    std::string got;
    // Bytes may arrive over several reads, so this loop gathers them until five are in or one
    // second passes with nothing new.
    while (got.size() < 5) {
        const std::string more = read_from(fd);
        if (more.empty()) break;
        got += more;
    }
    EXPECT_EQ(got, "A\nB\n\n");
    ::close(fd);
}

TEST_F(OpenUartTest, DevicesThatCannotBeUsedGiveTheirReason) {
    dir.write("not-a-terminal", "plain file");
    std::filesystem::create_directory(dir.path() / "a-directory");
    struct Case {
        std::string path;
        int reason;
    } const cases[] = {
        {missing_device(0), QVCOM_ERRO_DISPOSITIVO_AUSENTE},
        {(dir.path() / "not-a-terminal").string(), QVCOM_ERRO_NAO_E_PORTA_SERIAL},
        {(dir.path() / "a-directory").string(), QVCOM_ERRO_NAO_E_PORTA_SERIAL},
        {"/dev/null", QVCOM_ERRO_NAO_E_PORTA_SERIAL},  // a character device, but no terminal
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        point_port(0, c.path);
        const int before = open_descriptor_count();
        // Only a negative result is required here, not a specific -1; the reason is checked
        // through the error detail.
        EXPECT_LT(QVCOM_AbrirUART(0, QVCOM_VELOCIDADE_9600), 0);
        EXPECT_EQ(open_descriptor_count(), before);
        QVCOM_DetalheErro detail{};
        EXPECT_EQ(QVCOM_ObterDetalheErro(&detail), c.reason);
        // The detail carries the path that failed, so an operator can tell which device was at
        // fault.
        EXPECT_STREQ(detail.dispositivo, c.path.c_str());  // the reason names the path
    }
}

TEST_F(OpenUartTest, PermissionDeniedIsReportedAsSuch) {
    dir.write("locked", "");
    ::chmod((dir.path() / "locked").c_str(), 0);
    point_port(3, (dir.path() / "locked").string());
    // Root opens anything: the check then runs in a child that gives up
    // root for an ordinary user, as an operator outside "dialout" would be.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid has to come before setuid, because once root is dropped the process may no longer
        // change its group; exit code 2 marks this step failing.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        // The child leaves through _exit, which skips atexit handlers and stdio flushing, so the
        // test framework's state is not torn down twice.
        const bool refused = QVCOM_AbrirUART(3, QVCOM_VELOCIDADE_9600) == -1;
        ::_exit(refused && QVCOM_ObterUltimoErro() == QVCOM_ERRO_PERMISSAO ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused as a permission problem; 2: could not drop root";
}

TEST_F(OpenUartTest, ComXAndComYTakeTheirLinesOfPortsIni) {
    PtyPair first, second;
    // The lines end in CRLF, so opening them proves that the CR is left out of each path; COMX
    // takes line one and COMY line two.
    dir.write("ports.ini", first.path() + "\r\n" + second.path() + "\r\n");
    struct Case {
        int port;
        const PtyPair &line;
    } const cases[] = {{QVCOM_PORTA_COMX, first}, {QVCOM_PORTA_COMY, second}};
    for (const Case &c : cases) {
        SCOPED_TRACE("port index " + std::to_string(c.port));
        const int fd = QVCOM_AbrirUART(c.port, QVCOM_VELOCIDADE_115200);
        ASSERT_GE(fd, 0);
        // 0x100 + port has the port index as its low byte, so the other end reads one byte equal
        // to the index, for example 0x101 reads as 0x01.
        EXPECT_EQ(QVCOM_EnviarByte(0x100 + c.port, fd), 1);
        EXPECT_EQ(read_from(c.line.master()), std::string(1, static_cast<char>(c.port)));
        ::close(fd);
    }
}

TEST_F(OpenUartTest, ComXReadsPortsIniAfreshAtEveryOpening) {
    // Before any ports.ini is written in this test, COMX has no path to open.
    EXPECT_EQ(QVCOM_AbrirUART(QVCOM_PORTA_COMX, QVCOM_VELOCIDADE_9600), -1);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_PORTS_INI);

    // The file appears: the next call reads it.
    PtyPair first, second;
    dir.write("ports.ini", first.path() + "\n");
    int fd = QVCOM_AbrirUART(QVCOM_PORTA_COMX, QVCOM_VELOCIDADE_9600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(QVCOM_EnviarByte('1', fd), 1);
    EXPECT_EQ(read_from(first.master()), "1");
    ::close(fd);

    // The file changes (the adapter came back under another name): the new
    // path is the one opened.
    dir.write("ports.ini", second.path() + "\n");
    fd = QVCOM_AbrirUART(QVCOM_PORTA_COMX, QVCOM_VELOCIDADE_9600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(QVCOM_EnviarByte('2', fd), 1);
    EXPECT_EQ(read_from(second.master()), "2");
    // An empty first line proves the old path was not opened again.
    EXPECT_EQ(first.drain(), "");
    ::close(fd);
}

TEST_F(OpenUartTest, EnviarByteSendsTheLowEightBitsAndFailsOnAClosedDescriptor) {
    PtyPair line;
    point_port(0, line.path());
    const int fd = QVCOM_AbrirUART(0, QVCOM_VELOCIDADE_9600);
    ASSERT_GE(fd, 0);
    // Only the low byte goes out: 0x7A5 is sent as 0xA5.
    EXPECT_EQ(QVCOM_EnviarByte(0x7A5, fd), 1);
    EXPECT_EQ(read_from(line.master()), "\xA5");
    ::close(fd);

    // The descriptor was closed just above, so this write has to fail and report a write error.
    EXPECT_EQ(QVCOM_EnviarByte(0x06, fd), 0);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_ESCRITA);
}

}  // namespace

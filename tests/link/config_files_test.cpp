// QVCOM.ini and ports.ini: exact bytes written, what the readers accept and
// refuse, and that hostile contents never make them write past a buffer.
#include "ostrine.h"
#include "qvcom.h"
#include "temp_dir.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <array>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace {

// A stable name of a USB serial adapter, as udev makes it.
const std::string kById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";

using namespace std::string_literals;

// Index i in each array is the number that write_config takes for that port or speed, and the
// expected file is built from these texts, so their order must match the codes that write_config
// accepts.
const std::array<std::string, 6> kPortNames = {"COM1", "COM2", "COM3", "COM4", "COMX", "COMY"};
const std::array<std::string, 5> kSpeedTexts = {"9600", "19200", "38400", "57600", "115200"};

// Goes through all 30 port and speed pairs in one directory, so each write must replace the file
// left by the one before it.
TEST(ConfigFiles, WriteConfigProducesTheExactFileAndReadsBack) {
    TempDir dir;
    for (unsigned port = 0; port < kPortNames.size(); ++port) {
        for (unsigned speed = 0; speed < kSpeedTexts.size(); ++speed) {
            SCOPED_TRACE(kPortNames[port] + " " + kSpeedTexts[speed]);
            // write_config gives 1 when the file was written and 0 when it refused.
            ASSERT_EQ(write_config(port, speed), 1);
            // Each key sits on its own line with its bracketed value on the next line, and a blank
            // line separates the two sections.
            const std::string expected = "[PORTA]\n[" + kPortNames[port] + "]\n\n[VELOCIDADE]\n[" +
                                         kSpeedTexts[speed] + "]\n";
            EXPECT_EQ(dir.read("QVCOM.ini"), expected);

            // The 50-byte buffers are the size the reader is built for; a later test shows that
            // values of up to 49 bytes plus the terminator are accepted.
            char port_value[50] = {};
            char speed_value[50] = {};
            ASSERT_EQ(read_config_file(port_value, speed_value), 1);
            EXPECT_EQ(port_value, kPortNames[port]);
            EXPECT_EQ(speed_value, kSpeedTexts[speed]);
        }
    }
    // The file left after the loop is for COMY at 115200: 8 bytes for "[PORTA]\n", 7 for
    // "[COMY]\n", 1 for the blank line, 13 for "[VELOCIDADE]\n" and 9 for "[115200]\n" make 38.
    EXPECT_EQ(dir.read("QVCOM.ini").size(), 38u);  // COMY at 115200
}

// Port 6 and speed 5 are each one past the last valid index, and -1 cast to unsigned becomes the
// largest unsigned value, so a range check on signed values would not pass this case.
TEST(ConfigFiles, WriteConfigOutOfRangeLeavesTheFileAlone) {
    TempDir dir;
    // A known earlier content shows that a refused call writes nothing at all, not even an empty
    // file.
    dir.write("QVCOM.ini", "previous");
    const std::array<std::pair<unsigned, unsigned>, 3> bad = {{{6, 0}, {0, 5}, {static_cast<unsigned>(-1), 0}}};
    for (auto [port, speed] : bad) {
        SCOPED_TRACE(std::to_string(port) + "/" + std::to_string(speed));
        EXPECT_EQ(write_config(port, speed), 0);
        EXPECT_EQ(dir.read("QVCOM.ini"), "previous");
    }
}

TEST(ConfigFiles, AFileThatCannotBeWrittenWholeIsReportedAndTheOldOneStays) {
    // A file size limit of 20 bytes refuses the data as a full disk does,
    // after the new file was created. Run in a child: the limit is the
    // process's. Both files go through the same replacement.
    TempDir dir;
    // The second line in each old file makes a partial overwrite visible as well as a full one.
    dir.write("QVCOM.ini", "old QVCOM.ini\n");
    dir.write("ports.ini", "/dev/old\nsecond line\n");
    // The file size limit applies to the whole process, so it is set only in the forked child, and
    // the gtest process keeps writing normally.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // When a write goes past RLIMIT_FSIZE the process receives SIGXFSZ, which kills it by
        // default. With the signal ignored, the write fails instead and the library can report the
        // failure.
        std::signal(SIGXFSZ, SIG_IGN);
        // 20 bytes is less than the 37 bytes of the COM2 at 19200 file and the 25 bytes of the new
        // ports.ini, so neither can be written in full.
        const rlimit limit{20, 20};
        // Exit code 2 marks a failed setup, which is different from code 1 for a library that did
        // not refuse.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        // The child passes only if the call returns 0 and also sets the specific write error for
        // that file.
        const bool config_refused = write_config(1, 1) == 0 && last_error() == QVCOM_ERRO_INI_ESCRITA;
        const bool ports_refused =
            write_comx_path("/dev/ttyUSB0") == 0 && last_error() == QVCOM_ERRO_PORTS_INI_ESCRITA;
        ::_exit(config_refused && ports_refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal, for example if SIGXFSZ had not been ignored, fails here rather
    // than on the exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent reads the files after the child has exited, so the old contents must have
    // survived the failed replacement byte for byte.
    EXPECT_EQ(dir.read("QVCOM.ini"), "old QVCOM.ini\n");
    EXPECT_EQ(dir.read("ports.ini"), "/dev/old\nsecond line\n");
    // No half-written new file is left behind either.
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"QVCOM.ini", "ports.ini"}));
}

TEST(ConfigFiles, WriteComxPathReplacesLineOneAndKeepsTheRest) {
    struct Case {
        const char *name;
        std::string before;  // "<missing>": no file
        std::string path;
        int result;
        std::string after;
    };
    // Only the first line is replaced, and it always gets a plain LF. Later lines, including their
    // CR LF, are copied unchanged. PATH_MAX - 1 characters fit because the terminator takes the
    // last byte of a PATH_MAX buffer.
    const Case cases[] = {
        {"no file", "<missing>", "/dev/ttyUSB0", 1, "/dev/ttyUSB0\n"},
        {"two lines, CR LF", "/dev/old-comx\r\n/dev/ttyACM3\r\n", "/dev/ttyUSB1", 1, "/dev/ttyUSB1\n/dev/ttyACM3\r\n"},
        {"line 1 only, no line end", "/dev/old-comx", "/dev/ttyACM0", 1, "/dev/ttyACM0\n"},
        {"19 characters fit", "a\nb\n", std::string(19, 'p'), 1, std::string(19, 'p') + "\nb\n"},
        // A /dev/serial/by-id name is longer than the 19 characters of old.
        {"a by-id name fits", "a\nb\n", kById, 1, kById + "\nb\n"},
        {"PATH_MAX - 1 characters fit", "a\nb\n", std::string(PATH_MAX - 1, 'p'), 1,
         std::string(PATH_MAX - 1, 'p') + "\nb\n"},
        {"PATH_MAX characters do not", "a\nb\n", std::string(PATH_MAX, 'p'), 0, "a\nb\n"},
        {"a line end in the path", "a\nb\n", "/dev/x\ny", 0, "a\nb\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps one case's ports.ini from reaching the next.
        TempDir dir;
        if (c.before != "<missing>") dir.write("ports.ini", c.before);
        EXPECT_EQ(write_comx_path(c.path), c.result);
        EXPECT_EQ(dir.read("ports.ini"), c.after);
        if (c.result == 1) {
            // On success the in-memory DevX holds the same path that was written to the file.
            EXPECT_EQ(std::string(DevX), c.path);
        } else {
            // Every refusal in the table is a bad parameter. The file check above has already
            // shown that the old contents were kept.
            EXPECT_EQ(last_error(), QVCOM_ERRO_PARAMETRO);
        }
    }
}

TEST(ConfigFiles, ReadConfigFileAcceptsAndRefuses) {
    struct Case {
        const char *name;
        std::string content;  // "<missing>": no file
        int result;
        std::string port;
        std::string speed;
        int reason;
    };
    // 49 bytes is the longest value that still leaves room for the terminator in a 50-byte buffer;
    // the 50-byte case below is refused.
    const std::string value49(49, 'P');
    // The reader takes bracketed tokens in order: the PORTA key, its value, the VELOCIDADE key,
    // then its value. Text outside the brackets is skipped, keys are case-sensitive, a line break
    // inside a token breaks it, and a "[" inside a token is kept as part of the value.
    const Case cases[] = {
        {"as written", "[PORTA]\n[COM1]\n\n[VELOCIDADE]\n[9600]\n", 1, "COM1", "9600", 0},
        {"text outside the brackets", "word [PORTA] x [COM2]\r\n y [VELOCIDADE]z[19200] tail ]]",
         1, "COM2", "19200", 0},
        {"49-byte value", "[PORTA][" + value49 + "][VELOCIDADE][9600]", 1, value49, "9600", 0},
        {"empty values", "[PORTA][][VELOCIDADE][]", 1, "", "", 0},
        {"0xFF is an ordinary byte", "[PORTA][CO\xFF" "1][VELOCIDADE][9600]", 1, "CO\xFF" "1", "9600", 0},
        {"[ inside a token", "[PORTA][[COM1][VELOCIDADE][9600]", 1, "[COM1", "9600", 0},
        {"missing file", "<missing>", -1, "", "", QVCOM_ERRO_INI_AUSENTE},
        {"empty file", "", -1, "", "", QVCOM_ERRO_INI_INVALIDO},
        {"keys in the other order", "[VELOCIDADE][9600][PORTA][COM1]", -1, "", "", QVCOM_ERRO_INI_INVALIDO},
        {"keys in lower case", "[porta][COM1][velocidade][9600]", -1, "", "", QVCOM_ERRO_INI_INVALIDO},
        {"50-byte token", "[PORTA][" + std::string(50, 'P') + "][VELOCIDADE][9600]", -1, "", "",
         QVCOM_ERRO_INI_INVALIDO},
        {"key split by a line break", "[PORTA][COM1][VELOCI\nDADE][9600]", -1, "", "", QVCOM_ERRO_INI_INVALIDO},
        {"ends before the fourth ]", "[PORTA][COM1][VELOCIDADE][9600", -1, "", "", QVCOM_ERRO_INI_INVALIDO},
        {"ends before the fourth [", "[PORTA][COM1][VELOCIDADE]", -1, "", "", QVCOM_ERRO_INI_INVALIDO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.content != "<missing>") dir.write("QVCOM.ini", c.content);
        char port[50] = {};
        char speed[50] = {};
        // Resetting the error first shows that a successful read leaves it at QVCOM_ERRO_NENHUM
        // rather than just inheriting that value.
        set_last_error(QVCOM_ERRO_NENHUM);
        EXPECT_EQ(read_config_file(port, speed), c.result);
        EXPECT_EQ(last_error(), c.reason);
        if (c.result == 1) {
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(speed, c.speed);
        }
    }
}

// Whatever the file holds, the readers stay inside the 50-byte value buffers
// and the path buffers, and every value they give is terminated.
TEST(ConfigFiles, HostileContentsStayInsideTheBuffers) {
    // One directory serves all rounds; each round overwrites both files.
    TempDir dir;
    // A fixed seed makes every round repeatable, so a failure reported with its round number can
    // be replayed.
    std::mt19937 random(20240611);
    // The s suffix keeps the embedded NUL and the bytes after it, which a plain char pointer
    // conversion would cut off at the NUL.
    const std::string alphabet = "[[[]]]\n\r\0PORTAVELOCIDADE\xFF"s;
    // Any byte the reader writes past the 50-byte limit changes this guard value and is caught.
    constexpr char kGuard = '\x5A';
    for (int round = 0; round < 1500; ++round) {
        // Content lengths run from 0 to 399 bytes.
        std::string content(random() % 400, '\0');
        // One byte in four is any value; the rest come from an alphabet weighted toward brackets,
        // line ends and key letters.
        for (char &c : content)
            c = random() % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
        // In every third round a valid key pair and a port value of 0 to 69 random bytes go first,
        // so the reader reaches the value copy with tokens both shorter and longer than 49 bytes.
        if (round % 3 == 0) content = "[PORTA][" + content.substr(0, random() % 70) + "][VELOCIDADE][" + content;
        dir.write("QVCOM.ini", content);
        // ports.ini gets the same bytes, so int_read is also fed hostile lines.
        dir.write("ports.ini", content);

        // Each buffer has 30 guard bytes past the 50 the reader may use.
        std::array<char, 80> port, speed;
        port.fill(kGuard);
        speed.fill(kGuard);
        const int result = read_config_file(port.data(), speed.data());
        ASSERT_TRUE(result == 1 || result == -1);
        // Bytes 50 to 79 must be untouched whether the read succeeded or failed.
        for (std::size_t i = 50; i < port.size(); ++i) {
            ASSERT_EQ(port[i], kGuard) << "round " << round;
            ASSERT_EQ(speed[i], kGuard) << "round " << round;
        }
        if (result == 1) {
            ASSERT_NE(std::memchr(port.data(), '\0', 50), nullptr);
            ASSERT_NE(std::memchr(speed.data(), '\0', 50), nullptr);
        }
        const int paths = int_read();
        ASSERT_TRUE(paths == 1 || paths == -1);
        // DevX and DevY must hold a terminator somewhere in their full size after every read,
        // whatever the line lengths.
        ASSERT_NE(std::memchr(DevX, '\0', sizeof DevX), nullptr);
        ASSERT_NE(std::memchr(DevY, '\0', sizeof DevY), nullptr);
    }
}

TEST(ConfigFiles, PortsIniFillsTheTwoPaths) {
    struct Case {
        const char *name;
        std::string content;  // "<missing>": no file
        int result;
        std::string dev_x;
        std::string dev_y;
    };
    // Each case starts from these, so "unchanged" can be seen.
    const std::string old_x = "/dev/old-x";
    const std::string old_y = "/dev/old-y";
    // The first line goes to DevX and the second to DevY, with any CR before the LF removed. A
    // missing second line leaves DevY as it was. A line too long for a path empties DevX but the
    // read still succeeds. An empty or missing file gives -1 and changes neither path.
    const Case cases[] = {
        {"two lines", "/dev/ttyUSB0\n/dev/ttyUSB1\n", 1, "/dev/ttyUSB0", "/dev/ttyUSB1"},
        {"CR LF line ends", "/dev/ttyUSB0\r\n/dev/ttyUSB1\r\n", 1, "/dev/ttyUSB0", "/dev/ttyUSB1"},
        {"one line with CR LF", "/dev/pts/3\r\n", 1, "/dev/pts/3", old_y},
        {"one line without its end", "/dev/pts/3", 1, "/dev/pts/3", old_y},
        {"empty second line", "/dev/pts/3\n\n", 1, "/dev/pts/3", ""},
        // A line is one port's, whatever its length: never split in two.
        {"25-character first line", "ABCDEFGHIJKLMNOPQRSTUVWXY\n/dev/never\n", 1, "ABCDEFGHIJKLMNOPQRSTUVWXY",
         "/dev/never"},
        {"by-id names, CR LF", kById + "\r\n" + kById + "2\r\n", 1, kById, kById + "2"},
        {"60-character line alone", std::string(60, 'L') + "\n", 1, std::string(60, 'L'), old_y},
        {"a line too long for any path", std::string(PATH_MAX, 'L') + "\n/dev/ttyUSB1\n", 1, "", "/dev/ttyUSB1"},
        {"empty file", "", -1, old_x, old_y},
        {"missing file", "<missing>", -1, old_x, old_y},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.content != "<missing>") dir.write("ports.ini", c.content);
        // Both paths are preset to short known values, so an unchanged path can be told apart from
        // a newly read one.
        std::strcpy(DevX, old_x.c_str());
        std::strcpy(DevY, old_y.c_str());
        EXPECT_EQ(int_read(), c.result);
        EXPECT_EQ(DevX, c.dev_x);
        EXPECT_EQ(DevY, c.dev_y);
    }
}

}  // namespace

// Printer detection over pseudo-terminals: ports 0-3 point at bare ptys
// (silent devices) or emulated printers, ports 4 and 5 come from ports.ini,
// and the answer windows are shortened unless a case is about the real one.
#include "ambrel_support.h"
#include "posix_io.h"
#include "printer_emulator.h"
#include "qvcom.h"

#include <sys/file.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kProbe = "\x02*46\x03\x99";

std::string repeated(const std::string &bytes, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += bytes;
    return all;
}

std::string config_file(const char *port, const char *speed) {
    return std::string("[PORTA]\n[") + port + "]\n\n[VELOCIDADE]\n[" + speed + "]\n";
}

std::unique_ptr<emu::Printer> printer_at(speed_t speed, emu::Answer answer = emu::Answer::Ack) {
    emu::Options options;
    options.speed = speed;
    auto printer = std::make_unique<emu::Printer>(options);
    printer->set_default_answer(answer);
    return printer;
}

class DetectTest : public PortsInTempDir {
protected:
    void SetUp() override {
        PortsInTempDir::SetUp();
        qvcom_seam::set_answer_window(kWindow);
    }
    static constexpr std::chrono::milliseconds kWindow{150};
};

TEST_F(DetectTest, FindsThePrinterAfterASilentDeviceAndRecordsIt) {
    PtyPair silent;
    emu::Options options;
    options.speed = B19200;
    emu::Printer printer(options);
    point_port(0, silent.path());
    point_port(1, printer.slave_path());

    EXPECT_EQ(QVCOM_DetectarECF(), 1);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_NENHUM);
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM2", "19200"));

    // Three probes at each of the five speeds of port 0, three at 9600 on
    // port 1 (which the printer does not hear), then the one it answers.
    EXPECT_EQ(silent.drain(), repeated(kProbe, 15));
    const auto raw = printer.raw_from_host();
    EXPECT_EQ(std::string(raw.begin(), raw.end()), repeated(kProbe, 4));
    EXPECT_EQ(printer.commands(), std::vector<std::string>{"*46"});
}

TEST_F(DetectTest, WithNoUsableDeviceItEndsAtOnceAndLeavesQvcomIniAlone) {
    // Real windows: any wait would cost seconds.
    qvcom_seam::set_answer_window(0ms);
    dir.write("not-a-terminal", "plain file");
    std::filesystem::create_directory(dir.path() / "a-directory");
    point_port(1, (dir.path() / "not-a-terminal").string());
    point_port(2, (dir.path() / "a-directory").string());
    const std::string previous = config_file("COM3", "57600");
    dir.write("QVCOM.ini", previous);

    const auto start = Clock::now();
    EXPECT_EQ(QVCOM_DetectarECF(), 0);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_ECF_NAO_ENCONTRADO);
    EXPECT_EQ(dir.read("QVCOM.ini"), previous);
    EXPECT_EQ(dir.read("not-a-terminal"), "plain file");
}

// Each case in a process of its own: DevX and DevY keep the first reading
// of ports.ini for the life of the process.
struct PortsIniCase {
    const char *port;
    speed_t speed;
    const char *speed_text;
    bool comx_missing;  // line 1 names a device that does not exist
};
void PrintTo(const PortsIniCase &c, std::ostream *out) { *out << c.port << " at " << c.speed_text; }

class DetectOnPortsIniTest : public DetectTest, public ::testing::WithParamInterface<PortsIniCase> {};

TEST_P(DetectOnPortsIniTest, ProbesThePathOfItsLine) {
    const PortsIniCase &c = GetParam();
    auto printer = printer_at(c.speed);
    dir.write("ports.ini", c.comx_missing ? "missing-device\n" + printer->slave_path() + "\n"
                                          : printer->slave_path() + "\n");
    EXPECT_EQ(QVCOM_DetectarECF(), 1);
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file(c.port, c.speed_text));
    EXPECT_EQ(printer->commands(), std::vector<std::string>{"*46"});
}

INSTANTIATE_TEST_SUITE_P(ComXAndComY, DetectOnPortsIniTest,
                         ::testing::Values(PortsIniCase{"COMX", B9600, "9600", false},
                                           PortsIniCase{"COMY", B38400, "38400", true}),
                         [](const auto &info) { return std::string(info.param.port); });

TEST_F(DetectTest, AnAckAfterOtherBytesCounts) {
    auto printer = printer_at(B9600, emu::Answer::AckAfterGarbage);
    point_port(0, printer->slave_path());

    EXPECT_EQ(QVCOM_DetectarECF(), 1);
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM1", "9600"));
    EXPECT_EQ(printer->commands().size(), 1u);
}

TEST_F(DetectTest, ProbesNotAcknowledgedInTimeFindNothing) {
    // Each printer hears only its own speed, the last one tried on port 0;
    // a late ACK arrives well after all three windows of that combination.
    qvcom_seam::set_answer_window(100ms);
    struct Case {
        const char *name;
        emu::Answer answer;
    } const cases[] = {{"late ACK", emu::Answer::AckLate}, {"NAK", emu::Answer::Nak}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emu::Options options;
        options.speed = B115200;
        options.late_ack = 500ms;
        emu::Printer printer(options);
        printer.set_default_answer(c.answer);
        point_port(0, printer.slave_path());

        EXPECT_EQ(QVCOM_DetectarECF(), 0);
        EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_ECF_NAO_ENCONTRADO);
        EXPECT_FALSE(dir.exists("QVCOM.ini"));
        EXPECT_EQ(printer.commands(), std::vector<std::string>(3, "*46"));
    }
}

TEST_F(DetectTest, APortThatAnotherProgramHoldsIsSkipped) {
    auto busy = printer_at(B9600);
    auto free_printer = printer_at(B9600);
    point_port(0, busy->slave_path());
    point_port(1, free_printer->slave_path());
    posix_io::UniqueFd holder(::open(busy->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(QVCOM_DetectarECF(), 1);
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM2", "9600"));
    EXPECT_TRUE(busy->raw_from_host().empty());
}

TEST_F(DetectTest, AnAckThatCannotBeRecordedIsAFailure) {
    auto printer = printer_at(B9600);
    point_port(0, printer->slave_path());
    std::filesystem::create_directory(dir.path() / "QVCOM.ini");  // cannot be opened for writing

    EXPECT_EQ(QVCOM_DetectarECF(), 0);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_INI_ESCRITA);
    EXPECT_EQ(printer->commands().size(), 1u);
}

TEST_F(DetectTest, TheRealWindowLastsFourToFiveSeconds) {
    qvcom_seam::set_answer_window(0ms);
    emu::Printer printer;
    printer.script_answers({emu::Answer::Silent, emu::Answer::Ack});
    point_port(0, printer.slave_path());

    const auto start = Clock::now();
    EXPECT_EQ(QVCOM_DetectarECF(), 1);
    const auto elapsed = Clock::now() - start;
    // The second probe on the same device, after one whole silent window.
    EXPECT_EQ(printer.commands().size(), 2u);
    EXPECT_GE(elapsed, 4s);
    EXPECT_LT(elapsed, 8s);
}

}  // namespace

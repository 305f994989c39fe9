// Printer detection over pseudo-terminals: ports 0-3 point at bare ptys
// (silent devices) or emulated printers, ports 4 and 5 come from ports.ini,
// and the answer windows are shortened unless a case is about the real one.
#include "ambrel_support.h"
#include "posix_io.h"
#include "printer_emulator.h"
#include "qvcom.h"

#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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

TEST_F(DetectTest, ThePrinterAmongSilentPortsWinsAndTheOthersStopAtOnce) {
    PtyPair silent0, silent2, silent3;
    emu::Options options;
    options.speed = B19200;
    emu::Printer printer(options);
    point_port(0, silent0.path());
    point_port(1, printer.slave_path());
    point_port(2, silent2.path());
    point_port(3, silent3.path());

    EXPECT_EQ(QVCOM_DetectarECF(), 1);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_NENHUM);
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM2", "19200"));

    // The quick pass: one probe at 9600 (which the printer does not hear),
    // then the one at 19200 it answers. The silent ports ran beside it,
    // speed for speed, and stopped with it: never the full search's windows.
    const auto raw = printer.raw_from_host();
    EXPECT_EQ(std::string(raw.begin(), raw.end()), repeated(kProbe, 2));
    EXPECT_EQ(printer.commands(), std::vector<std::string>{"*46"});
    for (const PtyPair *silent : {&silent0, &silent2, &silent3}) {
        const std::string heard = silent->drain();
        EXPECT_TRUE(heard == repeated(kProbe, 1) || heard == repeated(kProbe, 2) || heard == repeated(kProbe, 3))
            << heard.size() / kProbe.size() << " probes";
        // Closed and unlocked: another program can take it at once.
        posix_io::UniqueFd again(::open(silent->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        ASSERT_TRUE(again);
        EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
    }
}

// With QVCOM_RASTRO set, every probe, what came back and each silent window
// are in the trace, tagged with their device and speed.
TEST_F(DetectTest, TraceHoldsEveryProbeAndAnswerTaggedWithItsDeviceAndSpeed) {
    PtyPair silent;
    auto printer = printer_at(B19200);
    point_port(0, silent.path());
    point_port(1, printer->slave_path());
    ::setenv("QVCOM_RASTRO", (dir.path() / "rastro.txt").c_str(), 1);
    const int found = QVCOM_DetectarECF();
    ::unsetenv("QVCOM_RASTRO");
    ASSERT_EQ(found, 1);

    // The lines without their time stamps.
    std::vector<std::string> lines;
    std::istringstream trace(dir.read("rastro.txt"));
    for (std::string line; std::getline(trace, line);) {
        const auto mark = line.find_first_not_of(" 0123456789.");
        ASSERT_NE(mark, std::string::npos) << line;
        lines.push_back(line.substr(mark));
    }
    const auto has = [&](const std::string &line) { return std::count(lines.begin(), lines.end(), line); };
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("# deteccao do ECF em 4 dispositivos: " + silent.path() + ", " +
                                     printer->slave_path() + ", " + missing_device(2) + ", " + missing_device(3) +
                                     ", "))
        << lines[0];
    // A device not opened says why, once for the whole search.
    for (int port : {2, 3}) EXPECT_EQ(has("-- [" + missing_device(port) + "] nao aberto: nao existe"), 1);
    // The quick pass found it: one probe per speed on both devices at once.
    EXPECT_EQ(has("-- passo 2: uma sonda por velocidade em todos os dispositivos"), 1);
    const std::string probe = " quadro 02 2A 34 36 03 99 \".*46..\" (envio ";
    EXPECT_EQ(has("-> [" + printer->slave_path() + " 9600]" + probe + "1 de 1)"), 1);
    EXPECT_EQ(has("-> [" + silent.path() + " 9600]" + probe + "1 de 1)"), 1);
    EXPECT_EQ(has("-- [" + printer->slave_path() + " 9600] sem resposta"), 1);
    EXPECT_EQ(has("-> [" + printer->slave_path() + " 19200]" + probe + "1 de 1)"), 1);
    EXPECT_EQ(has("<- [" + printer->slave_path() + " 19200] ACK"), 1);
    EXPECT_EQ(has("-> [" + silent.path() + " 38400]" + probe + "1 de 1)"), 0)
        << "the silent port stops with the printer's first ACK";
    EXPECT_EQ(has("-- passo 3: busca completa"), 0);
    EXPECT_EQ(lines.back(), "-- ECF encontrado em " + printer->slave_path() + " a 19200 bit/s; QVCOM.ini gravado");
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
    // Each printer hears only its own speed, the last one tried on port 0:
    // once in the quick pass, three times in the full search; a late ACK
    // arrives well after each window.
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
        EXPECT_EQ(printer.commands(), std::vector<std::string>(4, "*46"));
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

TEST_F(DetectTest, TheQuickWindowsThenTheRealWindowOfFourToFiveSeconds) {
    qvcom_seam::set_answer_window(0ms);
    emu::Printer printer;
    // Silent to the quick pass's probe and to the full search's first.
    printer.script_answers({emu::Answer::Silent, emu::Answer::Silent, emu::Answer::Ack});
    point_port(0, printer.slave_path());

    const auto start = Clock::now();
    EXPECT_EQ(QVCOM_DetectarECF(), 1);
    const auto elapsed = Clock::now() - start;
    // Five quick windows of 0.4 s, then one whole silent window of 4-5 s.
    EXPECT_EQ(printer.commands().size(), 3u);
    EXPECT_GE(elapsed, 6s);
    EXPECT_LT(elapsed, 9s);
}

// ---- USB serial adapters ------------------------------------------------------

struct AdapterCase {
    const char *name;
    std::string ports_before;  // "" for no ports.ini; "$" stands for the printer's adapter path
    std::string ports_after;   // "@" stands for the adapter's path as recorded
};
void PrintTo(const AdapterCase &c, std::ostream *out) { *out << c.name; }

class DetectAdapterTest : public DetectTest, public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(DetectAdapterTest, AnAdapterThatAnswersBecomesComX) {
    const AdapterCase &c = GetParam();
    // Silent devices on COM1-COM4 and a silent adapter sorted before the
    // printer's; ttyUSB10 sorts after ttyUSB2.
    PtyPair silent[4], silent_adapter;
    for (int port = 0; port < 4; ++port) point_port(port, silent[port].path());
    auto printer = printer_at(B9600);
    plug_adapter("ttyACM0", silent_adapter.path());
    plug_adapter("ttyUSB10", printer->slave_path());
    const auto substitute = [&](std::string text) {
        for (std::size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, printer->slave_path());
        for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, printer->slave_path());
        return text;
    };
    if (!c.ports_before.empty()) dir.write("ports.ini", substitute(c.ports_before));

    QVCOM_ECFDetectado found{};
    ASSERT_EQ(QVCOM_DetectarECFComProgresso(nullptr, nullptr, -1, &found), 1);
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COMX", "9600"));
    EXPECT_EQ(dir.read("ports.ini"), substitute(c.ports_after));
    EXPECT_EQ(found.porta, QVCOM_PORTA_COMX);
    EXPECT_EQ(found.velocidade, QVCOM_VELOCIDADE_9600);
    // The adapter's link in this directory is longer than ports.ini's 19
    // characters: the short path of the device it leads to is recorded.
    EXPECT_EQ(std::string(found.dispositivo), printer->slave_path());
    EXPECT_EQ(printer->commands(), std::vector<std::string>{"*46"});
    // The next start of the link finds the printer there.
    ASSERT_EQ(QVCOM_ConfigurarInterface(nullptr), 1);
    QVCOM_DestruirInterface();
    EXPECT_EQ(std::vector<std::string>(printer->commands()), std::vector<std::string>{"*46"});
    // No temporary file is left beside the files.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"QVCOM.ini", "adapters", "lock", "ports.ini"}));
}

INSTANTIATE_TEST_SUITE_P(
    PortsIni, DetectAdapterTest,
    ::testing::Values(
        AdapterCase{"no_ports_ini", "", "@\n"},
        AdapterCase{"second_line_kept", "/dev/old-comx\r\n/dev/old-comy\r\n", "@\n/dev/old-comy\r\n"},
        AdapterCase{"one_line_without_end", "/dev/old-comx", "@\n"},
        // ports.ini already names the adapter's device as COMX: probed once,
        // as COMX, and the file is not rewritten (its CR LF stays).
        AdapterCase{"already_named", "$\r\n/dev/old-comy\n", "$\r\n/dev/old-comy\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DetectTest, FilesAreReplacedNotWrittenThroughAPlantedLink) {
    auto printer = printer_at(B9600);
    plug_adapter("ttyUSB0", printer->slave_path());
    dir.write("elsewhere-qvcom", "keep me\n");
    dir.write("elsewhere-ports", "/dev/keep\nme\n");
    std::filesystem::create_symlink(dir.path() / "elsewhere-qvcom", dir.path() / "QVCOM.ini");
    std::filesystem::create_symlink(dir.path() / "elsewhere-ports", dir.path() / "ports.ini");

    EXPECT_EQ(QVCOM_DetectarECF(), 1);
    EXPECT_EQ(dir.read("elsewhere-qvcom"), "keep me\n");
    EXPECT_EQ(dir.read("elsewhere-ports"), "/dev/keep\nme\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "QVCOM.ini"));
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COMX", "9600"));
    EXPECT_EQ(dir.read("ports.ini"), printer->slave_path() + "\nme\n");
}

// Root writes anywhere: the search runs in a child that gives up root, with
// the device opened up to it as "dialout" would. The test plays the printer
// on the line's far end itself: no thread may run when the child is forked.
// An adapter's win changes ports.ini and QVCOM.ini together or not at all:
// QVCOM.ini that cannot be replaced leaves ports.ini as it was.
TEST_F(DetectTest, AWinThatCannotBeRecordedWholeChangesNeitherFile) {
    auto printer = printer_at(B9600);
    plug_adapter("ttyUSB0", printer->slave_path());
    dir.write("ports.ini", "/dev/old-comx\n/dev/old-comy\n");
    std::filesystem::create_directory(dir.path() / "QVCOM.ini");  // cannot be replaced

    EXPECT_EQ(QVCOM_DetectarECF(), 0);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_INI_ESCRITA);
    EXPECT_EQ(dir.read("ports.ini"), "/dev/old-comx\n/dev/old-comy\n");
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "no journal or temporary file left";
}

// A run that died between the two files' replacement left its journal: the
// next start of the link completes the update before reading QVCOM.ini.
TEST_F(DetectTest, AnUpdateCutShortIsCompletedByTheNextRun) {
    auto printer = printer_at(B19200);
    const std::string config = config_file("COMX", "19200");
    const std::string ports = printer->slave_path() + "\n/dev/old-comy\n";
    // ports.ini already replaced, QVCOM.ini still the old one.
    dir.write(".deteccao_pendente", "tramelino deteccao 1\n" + std::to_string(config.size()) + " " +
                                        std::to_string(ports.size()) + "\n" + config + ports);
    dir.write("ports.ini", ports);
    dir.write("QVCOM.ini", config_file("COM1", "9600"));

    ASSERT_EQ(QVCOM_ConfigurarInterface(nullptr), 1) << QVCOM_ObterUltimoErro();
    EXPECT_EQ(QVCOM_EnviarComando("*46"), 1);  // the printer on COMX at 19200
    QVCOM_DestruirInterface();
    EXPECT_EQ(dir.read("QVCOM.ini"), config);
    EXPECT_EQ(dir.read("ports.ini"), ports);
    EXPECT_FALSE(dir.exists(".deteccao_pendente"));
}

TEST_F(DetectTest, AnUnwritableDirectoryIsAFailureAndChangesNothing) {
    struct Case {
        const char *name;
        bool on_adapter;
        int reason;
    } const cases[] = {{"named port", false, QVCOM_ERRO_INI_ESCRITA},
                       {"adapter", true, QVCOM_ERRO_PORTS_INI_ESCRITA}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair line;
        ::chmod(line.path().c_str(), 0666);
        std::filesystem::remove_all(adapters());
        std::filesystem::create_directory(adapters());
        if (c.on_adapter)
            plug_adapter("ttyUSB0", line.path());
        else
            point_port(0, line.path());
        dir.write("ports.ini", "/dev/old-comx\n");
        dir.write("QVCOM.ini", config_file("COM4", "57600"));
        ::chmod(dir.path().c_str(), 0555);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
            const int result = QVCOM_DetectarECF();
            ::_exit(result == 0 && QVCOM_ObterUltimoErro() == c.reason ? 0 : 1);
        }
        // The printer: the first probe is acknowledged.
        std::string heard;
        pollfd watch{line.master(), POLLIN, 0};
        while (heard.size() < kProbe.size() && ::poll(&watch, 1, 5000) > 0) {
            char bytes[16];
            const ssize_t got = ::read(line.master(), bytes, sizeof bytes);
            if (got <= 0) break;
            heard.append(bytes, static_cast<std::size_t>(got));
        }
        const char ack = 0x06;
        EXPECT_EQ(::write(line.master(), &ack, 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::chmod(dir.path().c_str(), 0755);
        EXPECT_EQ(heard, kProbe);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused with the reason; 2: could not drop root";
        EXPECT_EQ(dir.read("ports.ini"), "/dev/old-comx\n");
        EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM4", "57600"));
        point_port(0, missing_device(0));
    }
}

// ---- A port in use --------------------------------------------------------------

// Another program's line: its own settings and input that it has not read yet.
struct HeldLine {
    PtyPair line;
    posix_io::UniqueFd holder;
    termios settings{};
    static constexpr const char *kUnread = "frame\r\nnot read yet";

    HeldLine() : holder(::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (!holder || ::flock(holder.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot hold");
        // The link's own settings: raw, CR kept as CR, 19200 bit/s.
        ::cfmakeraw(&settings);
        ::cfsetspeed(&settings, B19200);
        ::tcsetattr(holder.get(), TCSANOW, &settings);
        ::tcgetattr(holder.get(), &settings);
        if (::write(line.master(), kUnread, std::strlen(kUnread)) < 0) throw std::runtime_error("cannot write");
    }
    // Reads the unread input: once per line.
    void expect_untouched() const {
        termios now{};
        ASSERT_EQ(::tcgetattr(holder.get(), &now), 0);
        EXPECT_EQ(now.c_iflag, settings.c_iflag);
        EXPECT_EQ(now.c_oflag, settings.c_oflag);
        EXPECT_EQ(now.c_cflag, settings.c_cflag);
        EXPECT_EQ(now.c_lflag, settings.c_lflag);
        EXPECT_EQ(::cfgetispeed(&now), B19200);
        EXPECT_EQ(line.drain(), "");  // nothing was sent on it
        pollfd watch{holder.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&watch, 1, 1000), 1);
        char bytes[64] = {};
        const ssize_t got = ::read(holder.get(), bytes, sizeof bytes);
        EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), kUnread);
    }
};

TEST_F(DetectTest, APortInUseIsRefusedAsBusyAndLeftExactlyAsItWas) {
    struct Case {
        const char *name;
        bool adapter;
    } const cases[] = {{"COM1", false}, {"adapter", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HeldLine held;
        std::filesystem::remove_all(adapters());
        std::filesystem::create_directory(adapters());
        if (c.adapter)
            plug_adapter("ttyUSB0", held.line.path());
        else
            point_port(0, held.line.path());

        EXPECT_EQ(QVCOM_DetectarECF(), 0);
        EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_ECF_NAO_ENCONTRADO);
        if (!c.adapter) {
            EXPECT_EQ(QVCOM_AbrirUART(0, QVCOM_VELOCIDADE_115200), -1);
            EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_PORTA_OCUPADA);
        }
        held.expect_untouched();
        point_port(0, missing_device(0));
    }
}

// ---- Progress and stop -------------------------------------------------------------

struct Progress {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> reports;
    int stop_descriptor = -1;  // signalled at the first report, when set

    static void record(void *context, const char *device, int bits_per_second) {
        auto *self = static_cast<Progress *>(context);
        std::lock_guard lock(self->mutex);
        self->reports.emplace_back(device, bits_per_second);
        if (self->stop_descriptor >= 0) {
            const std::uint64_t one = 1;
            (void)::write(self->stop_descriptor, &one, sizeof one);
        }
    }
    std::vector<int> speeds_of(const std::string &device) {
        std::lock_guard lock(mutex);
        std::vector<int> speeds;
        for (const auto &[path, speed] : reports)
            if (path == device) speeds.push_back(speed);
        return speeds;
    }
};

TEST_F(DetectTest, ReportsEachDeviceAndSpeedAsItsProbingStarts) {
    qvcom_seam::set_answer_window(20ms);
    PtyPair silent, adapter;
    point_port(2, silent.path());
    plug_adapter("ttyUSB0", adapter.path());
    Progress progress;

    EXPECT_EQ(QVCOM_DetectarECFComProgresso(&Progress::record, &progress, -1, nullptr), 0);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_ECF_NAO_ENCONTRADO);
    // Once for the quick pass, once for the full search.
    const std::vector<int> all_speeds_twice = {9600, 19200, 38400, 57600, 115200, 0,
                                               9600, 19200, 38400, 57600, 115200, 0};
    EXPECT_EQ(progress.speeds_of(silent.path()), all_speeds_twice);
    EXPECT_EQ(progress.speeds_of(adapter.path()), all_speeds_twice);
    EXPECT_EQ(progress.reports.size(), 24u);  // nothing for the devices that do not exist
}

TEST_F(DetectTest, AStopFromTheCallerEndsTheSearchAtOnceAndTouchesNoFile) {
    // Real windows on silent devices: only the stop can end this early.
    qvcom_seam::set_answer_window(0ms);
    PtyPair silent[4], adapter;
    for (int port = 0; port < 4; ++port) point_port(port, silent[port].path());
    plug_adapter("ttyACM0", adapter.path());
    dir.write("QVCOM.ini", config_file("COM3", "57600"));
    posix_io::UniqueFd stop(::eventfd(0, EFD_NONBLOCK));
    ASSERT_TRUE(stop);
    Progress progress;
    progress.stop_descriptor = stop.get();

    const auto start = Clock::now();
    EXPECT_EQ(QVCOM_DetectarECFComProgresso(&Progress::record, &progress, stop.get(), nullptr), 0);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_DETECCAO_CANCELADA);
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM3", "57600"));
    EXPECT_FALSE(dir.exists("ports.ini"));
    // Every device closed and free again.
    for (const PtyPair *line : {&silent[0], &silent[1], &silent[2], &silent[3], &adapter}) {
        posix_io::UniqueFd again(::open(line->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        ASSERT_TRUE(again);
        EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
    }
}

}  // namespace

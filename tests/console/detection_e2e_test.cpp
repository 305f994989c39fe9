// The real Tramelino searching for the printer (menu entry 7 and
// "Tramelino detectar"), in a /dev of
// the test's own making (private_dev): COM1-COM4 and the USB adapters are
// pseudo-terminals, silent or played by the printer emulator, so the
// machine's own serial ports are never opened. The program runs with the
// real 4-5 s answer windows: every case here ends long before one port's
// search could (about 75 s), so a short bound proves the early end.
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipe_session.h"
#include "printer_emulator.h"
#include "temp_dir.h"
#include "terminal_session.h"

namespace {

using namespace std::chrono_literals;

const std::string kMenuPrompt = "===============================================================================\n\n Opcao: ";
const std::string kPressEnter = "\n\n\n\nPressione <ENTER> para continuar...";
const std::string kCancelHint = "\n\nPara cancelar digite C e pressione <ENTER>.\n";

std::string config_file(const char *port, const char *speed) {
    return std::string("[PORTA]\n[") + port + "]\n\n[VELOCIDADE]\n[" + speed + "]\n";
}

// A device that never answers.
std::unique_ptr<emu::Printer> silent_device() {
    auto device = std::make_unique<emu::Printer>();
    device->set_default_answer(emu::Answer::Silent);
    return device;
}

// A line that another program holds: locked, with its own settings and
// input it has not read yet.
class HeldLine {
public:
    HeldLine() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) < 0) throw std::runtime_error("openpty");
        path_ = ptsname(master_);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        holder_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (holder_ < 0 || flock(holder_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot hold");
        termios settings{};
        cfmakeraw(&settings);
        cfsetspeed(&settings, B19200);
        tcsetattr(holder_, TCSANOW, &settings);
        tcgetattr(holder_, &settings_);
        if (write(master_, kUnread, std::strlen(kUnread)) < 0) throw std::runtime_error("write");
    }
    ~HeldLine() {
        close(holder_);
        close(slave_);
        close(master_);
    }
    HeldLine(const HeldLine &) = delete;
    HeldLine &operator=(const HeldLine &) = delete;

    const std::string &path() const { return path_; }
    void expect_untouched() const {
        termios now{};
        ASSERT_EQ(tcgetattr(holder_, &now), 0);
        EXPECT_EQ(now.c_iflag, settings_.c_iflag);
        EXPECT_EQ(now.c_cflag, settings_.c_cflag);
        EXPECT_EQ(now.c_lflag, settings_.c_lflag);
        char bytes[64] = {};
        EXPECT_EQ(read(master_, bytes, sizeof bytes), -1) << "something was sent on the held line";
        const ssize_t got = read(holder_, bytes, sizeof bytes);
        EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), kUnread);
    }

private:
    static constexpr const char *kUnread = "frame\r\nnot read yet";
    int master_ = -1;
    int slave_ = -1;
    int holder_ = -1;
    std::string path_;
    termios settings_{};
};

class DetectionOnTerminal : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(aux_);
        std::filesystem::create_directory(stage());
        // Without mount namespaces (a locked-down container) nothing here can run.
        const int status = run_private_dev({}, {"/bin/true"});
        if (status == 125) GTEST_SKIP() << "no private mount namespace on this machine";
        ASSERT_EQ(status, 0);
    }
    void TearDown() override {
        session.reset();
        std::error_code ignored;
        std::filesystem::remove_all(aux_, ignored);
    }

    std::filesystem::path stage() const { return aux_ / "stage"; }

    // /dev/NAME leads to TARGET in the program's /dev.
    void link(const std::string &name, const std::string &target) { links_.push_back(name + "=" + target); }
    // The program's /run/lock is `directory`; its console devices those
    // listed in `file`.
    void use_locks(const std::filesystem::path &directory) { options_.insert(options_.end(), {"--locks", directory}); }
    void use_consoles(const std::filesystem::path &file) { options_.insert(options_.end(), {"--consoles", file}); }
    void options_as_nobody() { options_.push_back("--as-nobody"); }
    std::filesystem::path aux() const { return aux_; }
    void forget_links() { links_.clear(); }

    // private_dev's arguments that run the real program with `arguments`.
    std::vector<std::string> in_private_dev(const std::vector<std::string> &arguments) const {
        std::vector<std::string> words{stage().string()};
        words.insert(words.end(), options_.begin(), options_.end());
        words.insert(words.end(), links_.begin(), links_.end());
        words.emplace_back("--");
        words.emplace_back(TRAMELINO_PROGRAM);
        words.insert(words.end(), arguments.begin(), arguments.end());
        return words;
    }

    // The real program, in its private /dev, on a terminal.
    void start(const std::vector<std::string> &arguments = {}) {
        session = std::make_unique<TerminalSession>(PRIVATE_DEV, dir.path(), in_private_dev(arguments));
    }
    // The real program, in its private /dev, as a script runs it.
    std::unique_ptr<PipeSession> run_without_terminal(const std::vector<std::string> &arguments) const {
        return std::make_unique<PipeSession>(PRIVATE_DEV, in_private_dev(arguments), dir.path());
    }

    // Start-up without QVCOM.ini: the notice, then the menu.
    void reach_menu_after_failed_startup() {
        ASSERT_TRUE(session->expect("Selecione a opcao 7 no menu para detectar o ECF." + kPressEnter))
            << session->screen();
        session->type("\n");
        ASSERT_TRUE(session->expect(kMenuPrompt));
    }

    TempDir dir;
    std::unique_ptr<TerminalSession> session;

private:
    int run_private_dev(const std::vector<std::string> &links, const std::vector<std::string> &program) {
        std::vector<std::string> words{PRIVATE_DEV, stage().string()};
        words.insert(words.end(), links.begin(), links.end());
        words.emplace_back("--");
        words.insert(words.end(), program.begin(), program.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path aux_ = dir.path().string() + "-aux";
    std::vector<std::string> links_;
    std::vector<std::string> options_;
};

TEST_F(DetectionOnTerminal, EntrySevenFindsTheAdapterBesideSilentAndBusyPorts) {
    HeldLine busy;
    std::unique_ptr<emu::Printer> silent[3] = {silent_device(), silent_device(), silent_device()};
    emu::Printer printer;
    link("ttyS0", busy.path());
    for (int i = 0; i < 3; ++i) link("ttyS" + std::to_string(i + 1), silent[i]->slave_path());
    link("ttyUSB0", printer.slave_path());
    dir.write("ports.ini", "/dev/old-comx\n/dev/old-comy\n");
    start();
    reach_menu_after_failed_startup();
    if (HasFatalFailure()) return;

    session->type("7\n");
    ASSERT_TRUE(session->expect("\033[H\033[2J\n\nECF detectado com sucesso!!!\nPorta COMX, dispositivo /dev/ttyUSB0, "
                                "9600 bit/s.\nO Tramelino sera finalizado, por favor reinicie-o." + kPressEnter,
                                3s))
        << session->screen();
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COMX", "9600"));
    EXPECT_EQ(dir.read("ports.ini"), "/dev/ttyUSB0\n/dev/old-comy\n");
    EXPECT_EQ(printer.commands(), std::vector<std::string>{"*46"});
    busy.expect_untouched();
    session->type("\n");
    ASSERT_TRUE(session->expect("Pressione <ENTER> para finalizar.\n"));
    session->type("\n");
    EXPECT_EQ(session->wait_exit(), 0);
}

// Every device silent: the link of the start-up runs on COMX (a silent
// device too), and only a cancel can end the search early.
class SearchThatFindsNothing : public DetectionOnTerminal {
protected:
    void start_search() {
        forget_links();
        link("ttyS0", silent_com1->slave_path());
        link("ttyUSB3", silent_adapter->slave_path());
        dir.write("QVCOM.ini", kConfig);
        dir.write("ports.ini", silent_comx->slave_path() + "\n");
        start();
        ASSERT_TRUE(session->expect("Retorno do Criar Instancia: 1\n")) << session->screen();
        ASSERT_TRUE(session->expect(kMenuPrompt));
        session->type("7\n");
        // What is being tried, and how to cancel: the screen is redrawn as
        // each device starts, until all three show.
        const std::vector<std::string> trying = {"\t/dev/ttyS0 a 9600 bit/s\n", "\t/dev/ttyUSB3 a 9600 bit/s\n",
                                                 "\t" + silent_comx->slave_path() + " a 9600 bit/s\n"};
        for (;;) {
            ASSERT_TRUE(session->expect(kCancelHint, 3s)) << session->screen();
            const std::string &screen = session->screen();
            const std::string last = screen.substr(screen.rfind("\033[H\033[2J"));
            if (std::all_of(trying.begin(), trying.end(),
                            [&](const std::string &line) { return last.find(line) != std::string::npos; })) {
                // The time spent so far, and the most the search can take.
                EXPECT_NE(last.find("\n\tTempo decorrido: 0:0"), std::string::npos) << last;
                EXPECT_NE(last.find(" (no maximo 1:18)\n"), std::string::npos) << last;
                break;
            }
        }
    }
    // Whether the program holds COMX's port (its link runs).
    bool link_holds_comx() const {
        const int fd = open(silent_comx->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return held;
    }

    const std::string kConfig = config_file("COMX", "9600");
    std::unique_ptr<emu::Printer> silent_com1 = silent_device();
    std::unique_ptr<emu::Printer> silent_adapter = silent_device();
    std::unique_ptr<emu::Printer> silent_comx = silent_device();
};

TEST_F(SearchThatFindsNothing, CAndEnterCancelAtOnceAndTheLinkStartsAgain) {
    start_search();
    if (HasFatalFailure()) return;
    session->type("C\n");
    ASSERT_TRUE(session->expect("\033[H\033[2J\n\nDeteccao cancelada pelo operador.\nO arquivo QVCOM.ini nao foi "
                                "alterado." + kPressEnter,
                                2s))
        << session->screen();
    EXPECT_EQ(dir.read("QVCOM.ini"), kConfig);
    EXPECT_TRUE(link_holds_comx());
    session->type("\n");
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->type("8\n");
    ASSERT_TRUE(session->expect("Pressione <ENTER> para finalizar.\n"));
    session->type("\n");
    EXPECT_EQ(session->wait_exit(), 0);
}

TEST_F(SearchThatFindsNothing, AStopSignalEndsTheSearchAndTheProgramAtOnce) {
    // Ctrl-C, kill, and the terminal closing (its hang-up signal).
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        session.reset();
        start_search();
        if (HasFatalFailure()) return;
        session->send_signal(signal_number);
        EXPECT_EQ(session->wait_exit(2s), 128 + signal_number);
        EXPECT_FALSE(session->killed());  // it left by its own way out
        EXPECT_EQ(dir.read("QVCOM.ini"), kConfig);
        EXPECT_FALSE(link_holds_comx());
    }
}

TEST_F(DetectionOnTerminal, WithNoDeviceAnywhereTheSearchFailsAtOnce) {
    dir.write("QVCOM.ini", config_file("COM1", "9600"));
    start();
    ASSERT_TRUE(session->expect("Motivo: /dev/ttyS0 nao existe."));
    reach_menu_after_failed_startup();
    if (HasFatalFailure()) return;
    session->type("7\n");
    ASSERT_TRUE(session->expect("\033[H\033[2J\n\nErro ao detectar ECF!!!\nTente novamente.\nMotivo: o ECF nao "
                                "respondeu em nenhuma porta e velocidade.\nA conexao com o ECF nao pode ser aberta: "
                                "/dev/ttyS0 nao existe." + kPressEnter,
                                2s))
        << session->screen();
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM1", "9600"));
    session->type("\n");
    ASSERT_TRUE(session->expect(kMenuPrompt));
    session->end_input();
    EXPECT_EQ(session->wait_exit(), 0);
}

// ---- The command line ------------------------------------------------------------

TEST_F(DetectionOnTerminal, DetectarPrintsWhatItFoundAndWritesTheFiles) {
    HeldLine busy;
    std::unique_ptr<emu::Printer> silent[3] = {silent_device(), silent_device(), silent_device()};
    emu::Printer printer;
    link("ttyS0", busy.path());
    for (int i = 0; i < 3; ++i) link("ttyS" + std::to_string(i + 1), silent[i]->slave_path());
    link("ttyACM0", printer.slave_path());
    dir.write("ports.ini", "/dev/old-comx\r\n/dev/old-comy\r\n");

    auto job = run_without_terminal({"detectar"});
    EXPECT_EQ(job->wait_exit(3s), 0) << job->err();
    EXPECT_EQ(job->out(), "COMX /dev/ttyACM0 9600\n");
    EXPECT_EQ(job->err(), "");  // no progress without a terminal
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COMX", "9600"));
    EXPECT_EQ(dir.read("ports.ini"), "/dev/ttyACM0\n/dev/old-comy\r\n");
    busy.expect_untouched();
}

// Nothing could be tried: no device at all, or the only one busy; told
// apart from a search that found only silence (detection_test.cpp, where the
// answer windows are short). One line each, dated for the log it goes to.
TEST_F(DetectionOnTerminal, DetectarFindingNothingSaysWhyWithStatusOne) {
    struct Case {
        const char *name;
        bool busy;  // ttyS1 held by another program
        std::string said;
    };
    const Case cases[] = {
        {"no devices", false,
         "Tramelino: nenhum ECF foi procurado: nao ha porta serial nem adaptador USB neste computador (confira o "
         "cabo e o adaptador USB).\n"},
        {"the only device busy", true,
         "Tramelino: nenhum ECF foi procurado: nenhuma porta pode ser aberta.\n"
         "Tramelino: nao testada: /dev/ttyS1 esta em uso por outro programa.\n"
         "Feche o programa que usa a porta, ou procure o ECF em outra com \"Tramelino detectar\".\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        forget_links();
        HeldLine busy;
        if (c.busy) link("ttyS1", busy.path());
        auto job = run_without_terminal({"detectar"});
        EXPECT_EQ(job->wait_exit(3s), 1);
        EXPECT_EQ(job->out(), "");
        EXPECT_EQ(job->err(), c.said);
        std::istringstream raw(job->raw_err());
        std::size_t lines = 0;
        for (std::string line; std::getline(raw, line); ++lines) EXPECT_TRUE(starts_with_time_stamp(line)) << line;
        EXPECT_EQ(lines, static_cast<std::size_t>(std::count(c.said.begin(), c.said.end(), '\n')));
        EXPECT_FALSE(dir.exists("QVCOM.ini"));
        busy.expect_untouched();
    }
}

TEST_F(DetectionOnTerminal, DetectarOnATerminalShowsProgressAndCtrlCStopsIt) {
    auto silent = silent_device();
    link("ttyS2", silent->slave_path());
    dir.write("QVCOM.ini", config_file("COM1", "19200"));
    start({"detectar"});
    ASSERT_TRUE(session->expect("Procurando o ECF em /dev/ttyS2 a 9600 bit/s\n")) << session->screen();
    session->send_signal(SIGINT);
    EXPECT_EQ(session->wait_exit(2s), 130);
    EXPECT_FALSE(session->killed());
    EXPECT_NE(session->screen().find("Tramelino: deteccao interrompida; QVCOM.ini nao foi alterado.\n"),
              std::string::npos);
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM1", "19200"));
}

// ---- Other people's ports, the known printer ------------------------------------

// A line nobody holds, whose far end the test watches: what was written to
// it and what its settings are.
class WatchedLine {
public:
    WatchedLine() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) < 0) throw std::runtime_error("openpty");
        path_ = ptsname(master_);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        tcgetattr(master_, &settings_);
    }
    ~WatchedLine() {
        close(slave_);
        close(master_);
    }
    WatchedLine(const WatchedLine &) = delete;
    WatchedLine &operator=(const WatchedLine &) = delete;

    const std::string &path() const { return path_; }
    void expect_untouched() const {
        char bytes[64];
        EXPECT_EQ(read(master_, bytes, sizeof bytes), -1) << "something was sent on " << path_;
        termios now{};
        ASSERT_EQ(tcgetattr(master_, &now), 0);
        EXPECT_EQ(now.c_iflag, settings_.c_iflag);
        EXPECT_EQ(now.c_cflag, settings_.c_cflag);
        EXPECT_EQ(now.c_lflag, settings_.c_lflag);
    }

private:
    int master_ = -1;
    int slave_ = -1;  // keeps the line up between the program's opens
    std::string path_;
    termios settings_{};
};

// The machine's console and a port another program holds by its lock file
// are never opened; anything but a terminal in ports.ini is refused with
// its path; the printer at 115200 bit/s is found by the quick pass.
TEST_F(DetectionOnTerminal, DetectarLeavesTheConsoleAndALockedPortAloneAndFindsTheFastPrinter) {
    WatchedLine console, locked;
    emu::Printer printer(emu::Options{.speed = B115200});
    auto silent = silent_device();
    link("ttyS0", console.path());
    link("ttyS1", locked.path());
    link("ttyS2", printer.slave_path());
    link("ttyS3", silent->slave_path());
    const std::filesystem::path locks = aux() / "lock";
    std::filesystem::create_directory(locks);
    use_locks(locks);
    const std::string lock_text = "     " + std::to_string(getpid()) + "\n";
    {
        std::ofstream lock(locks / "LCK..ttyS1");
        lock << lock_text;
    }
    std::ofstream(aux() / "consoles") << "tty0 ttyS0\n";
    use_consoles(aux() / "consoles");
    dir.write("ports.ini", "/dev/null\nleiturax.txt\n");
    dir.write("leiturax.txt", "previous reading\n");

    ::setenv("QVCOM_RASTRO", (dir.path() / "rastro.txt").c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    auto job = run_without_terminal({"detectar"});
    ::unsetenv("QVCOM_RASTRO");
    EXPECT_EQ(job->wait_exit(5s), 0) << job->err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(job->out(), "COM3 /dev/ttyS2 115200\n");
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM3", "115200"));
    console.expect_untouched();
    locked.expect_untouched();
    EXPECT_EQ(dir.read((locks / "LCK..ttyS1").string()), lock_text);
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading\n");
    EXPECT_EQ(dir.read("ports.ini"), "/dev/null\nleiturax.txt\n");
    // The trace says why each was left alone.
    const std::string trace = dir.read("rastro.txt");
    for (const std::string &line :
         {std::string("[/dev/ttyS0] nao aberto: console do sistema\n"),
          "[/dev/ttyS1] nao aberto: em uso: arquivo de trava /run/lock/LCK..ttyS1 do processo " +
              std::to_string(getpid()) + "\n",
          std::string("[/dev/null] nao aberto: nao e uma porta serial\n"),
          std::string("[leiturax.txt] nao aberto: nao e uma porta serial\n")})
        EXPECT_NE(trace.find(line), std::string::npos) << line << trace;
}

// The printer found last time, still where QVCOM.ini says: one probe, on
// that port alone, before any other device is touched.
TEST_F(DetectionOnTerminal, TheKnownPrinterIsFoundAtOnceWithOneProbe) {
    emu::Printer printer(emu::Options{.speed = B57600});
    WatchedLine others[3];
    link("ttyS0", others[0].path());
    link("ttyS1", printer.slave_path());
    link("ttyS2", others[1].path());
    link("ttyUSB0", others[2].path());
    dir.write("QVCOM.ini", config_file("COM2", "57600"));

    const auto start = std::chrono::steady_clock::now();
    auto job = run_without_terminal({"detectar"});
    EXPECT_EQ(job->wait_exit(3s), 0) << job->err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(job->out(), "COM2 /dev/ttyS1 57600\n");
    const auto raw = printer.raw_from_host();
    EXPECT_EQ(std::string(raw.begin(), raw.end()), "\x02*46\x03\x99");
    for (const WatchedLine &other : others) other.expect_untouched();
    EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM2", "57600"));
}

// The same refusal as an ordinary user: a port another program opened with
// TIOCEXCL (and no lock file) is busy, and the reason says so by its path.
TEST_F(DetectionOnTerminal, AsAnOrdinaryUserAPortHeldWithTiocexclIsBusy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    WatchedLine held;
    chmod(held.path().c_str(), 0666);
    const int holder = open(held.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    link("ttyS1", held.path());
    options_as_nobody();
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);

    auto job = run_without_terminal({"leitura-x", "--porta", "COM2", "--velocidade", "9600"});
    EXPECT_EQ(job->wait_exit(5s), 3) << job->err();
    EXPECT_EQ(job->err(), "Tramelino: a conexao com o ECF nao pode ser aberta em COM2 (/dev/ttyS1) a 9600 bit/s: "
                          "/dev/ttyS1 esta em uso por outro programa.\nO comando nao foi enviado ao ECF.\n"
                          "Feche o programa que usa a porta, ou procure o ECF em outra com \"Tramelino detectar\".\n");
    ioctl(holder, TIOCNXCL);
    close(holder);
    held.expect_untouched();
}

}  // namespace

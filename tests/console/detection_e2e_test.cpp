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
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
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
    void forget_links() { links_.clear(); }

    // private_dev's arguments that run the real program with `arguments`.
    std::vector<std::string> in_private_dev(const std::vector<std::string> &arguments) const {
        std::vector<std::string> words{stage().string()};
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
                            [&](const std::string &line) { return last.find(line) != std::string::npos; }))
                break;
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

TEST_F(DetectionOnTerminal, DetectarFindingNothingSaysWhyWithStatusOne) {
    auto job = run_without_terminal({"detectar"});
    EXPECT_EQ(job->wait_exit(3s), 1);
    EXPECT_EQ(job->out(), "");
    EXPECT_EQ(job->err(), "Tramelino: erro ao detectar ECF: o ECF nao respondeu em nenhuma porta e\n  velocidade.\n");
    EXPECT_FALSE(dir.exists("QVCOM.ini"));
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

}  // namespace

// Other people's ports: the kernel's consoles, ports whose UUCP lock file
// names a live process and ports another program opened with TIOCEXCL are
// refused by every opener (the link, QVCOM_AbrirUART, detection) and left
// untouched; while the link holds a port it holds a lock file and TIOCEXCL
// too. The ports are pseudo-terminals reached through links named like
// serial ports (ttyS1), the lock directory and console list the test's own.
#include "ambrel_support.h"
#include "ostrine.h"
#include "qvcom.h"
#include "serial_port.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

std::string config_file(const char *port, const char *speed) {
    return std::string("[PORTA]\n[") + port + "]\n\n[VELOCIDADE]\n[" + speed + "]\n";
}

// A process that is gone: its id names no live process.
pid_t dead_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A live process whose id's low byte reads as an ASCII digit, so that a
// binary lock file naming it starts like a text one. Ended and reaped when
// the object goes.
class DigitLikeProcess {
public:
    DigitLikeProcess() {
        for (;;) {
            const pid_t child = ::fork();
            if (child == 0) {
                for (;;) ::pause();
            }
            const int low = child & 0xFF;
            if (low >= '0' && low <= '9') {
                pid_ = child;
                return;
            }
            end(child);
        }
    }
    ~DigitLikeProcess() { end(pid_); }
    DigitLikeProcess(const DigitLikeProcess &) = delete;
    DigitLikeProcess &operator=(const DigitLikeProcess &) = delete;
    pid_t pid() const { return pid_; }

private:
    static void end(pid_t child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    pid_t pid_ = -1;
};

std::string binary_pid(pid_t pid) {
    const std::int32_t value = pid;
    return std::string(reinterpret_cast<const char *>(&value), 4);
}

class PortAccessTest : public PortsInTempDir {
protected:
    void SetUp() override {
        PortsInTempDir::SetUp();
        qvcom_seam::set_answer_window(std::chrono::milliseconds(60));
        // COM2 is /dev/ttyS1 as far as names go: a link of that name.
        std::filesystem::create_symlink(line.path(), device());
        point_port(1, device());
        ::tcgetattr(line.master(), &settings_before_);
    }
    void TearDown() override {
        QVCOM_DestruirInterface();
        PortsInTempDir::TearDown();
    }

    std::string device() const { return (dir.path() / "ttyS1").string(); }
    std::filesystem::path lock_file() const { return locks() / "LCK..ttyS1"; }
    void write_lock(const std::string &text) {
        std::FILE *file = std::fopen(lock_file().c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    static std::string pid_text(pid_t pid) {
        char text[16];
        std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
        return text;
    }

    // Nothing reached the line and its settings are as they were.
    void expect_untouched() {
        EXPECT_EQ(line.drain(), "") << "bytes were written to the port";
        termios now{};
        ASSERT_EQ(::tcgetattr(line.master(), &now), 0);
        EXPECT_EQ(now.c_lflag, settings_before_.c_lflag);
        EXPECT_EQ(now.c_iflag, settings_before_.c_iflag);
        EXPECT_EQ(now.c_cflag, settings_before_.c_cflag);
    }

    PtyPair line;

private:
    termios settings_before_{};
};

TEST_F(PortAccessTest, APortOfSomeoneElseIsRefusedByEveryOpenerAndLeftUntouched) {
    const DigitLikeProcess digit_like;
    struct Case {
        const char *name;
        std::function<void()> set_up;
        int reason;
        pid_t holder;  // the process the detail names with the lock file; 0: none named
    } const cases[] = {
        {"console device", [this] { dir.write("consoles", "tty0 ttyS1\n"); }, QVCOM_ERRO_PORTA_CONSOLE, 0},
        {"lock file of a live process", [this] { write_lock(pid_text(::getppid())); }, QVCOM_ERRO_PORTA_OCUPADA,
         ::getppid()},
        {"lock file with four binary bytes", [this] { write_lock(binary_pid(::getppid())); },
         QVCOM_ERRO_PORTA_OCUPADA, ::getppid()},
        // Its first byte is a digit: read as text it would name another process.
        {"binary lock file that starts like text", [&] { write_lock(binary_pid(digit_like.pid())); },
         QVCOM_ERRO_PORTA_OCUPADA, digit_like.pid()},
        {"lock file that names no process", [this] { write_lock("\n"); }, QVCOM_ERRO_PORTA_OCUPADA, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.set_up();
        dir.write("QVCOM.ini", config_file("COM2", "9600"));

        // The link.
        EXPECT_EQ(QVCOM_ConfigurarInterface(nullptr), 0);
        QVCOM_DetalheErro detail{};
        EXPECT_EQ(QVCOM_ObterDetalheErro(&detail), c.reason);
        EXPECT_STREQ(detail.dispositivo, device().c_str());
        if (c.holder != 0) {
            EXPECT_EQ(detail.processo, c.holder);
            EXPECT_STREQ(detail.trava, lock_file().c_str());
        }
        // Direct opening.
        EXPECT_EQ(QVCOM_AbrirUART(QVCOM_PORTA_COM2, QVCOM_VELOCIDADE_9600), -1);
        EXPECT_EQ(QVCOM_ObterUltimoErro(), c.reason);
        // Detection, as a whole search and for that device alone.
        EXPECT_EQ(QVCOM_DetectarECF(), 0);
        EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_ECF_NAO_ENCONTRADO);
        EXPECT_EQ(QVCOM_DetectarECFEm(device().c_str(), -1, nullptr, nullptr, -1, nullptr), 0);
        EXPECT_EQ(QVCOM_ObterUltimoErro(), c.reason);

        expect_untouched();
        EXPECT_EQ(dir.read("QVCOM.ini"), config_file("COM2", "9600"));
        std::filesystem::remove(dir.path() / "consoles");
        std::filesystem::remove(lock_file());
    }
}

TEST_F(PortAccessTest, TheLinkHoldsALockFileWhileOpenAndReplacesAStaleOne) {
    dir.write("QVCOM.ini", config_file("COM2", "9600"));
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "a stale lock file left by a dead process" : "no lock file");
        if (stale) write_lock(pid_text(dead_process()));
        ASSERT_EQ(QVCOM_ConfigurarInterface(nullptr), 1) << QVCOM_ObterUltimoErro();
        EXPECT_EQ(dir.read(lock_file().string()), pid_text(::getpid()));
        struct stat info {};
        ASSERT_EQ(::lstat(lock_file().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u);  // every program can read who holds it
        // A second opener in this process is refused: the port is held.
        EXPECT_EQ(QVCOM_AbrirUART(QVCOM_PORTA_COM2, QVCOM_VELOCIDADE_9600), -1);
        EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_PORTA_OCUPADA);
        QVCOM_DestruirInterface();
        EXPECT_FALSE(std::filesystem::exists(lock_file()));
    }
    // Nothing of the lock's making is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(locks()));
}

// Two programs find the same stale lock file; one removes it and takes the
// port with a lock of its own before the other gets to its removal. That
// removal must not take the new lock: only the file judged stale goes.
TEST_F(PortAccessTest, AStaleLockFileIsRemovedOnlyWhileItIsTheFileJudgedStale) {
    struct Case {
        const char *name;
        bool replaced;  // another program's lock took the name after the judgement
    } const cases[] = {{"still the stale file", false}, {"replaced by a live lock meanwhile", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_lock(pid_text(dead_process()));
        // Judged as the link judges it: open, read, kept open.
        const posix_io::UniqueFd judged(::open(lock_file().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(judged.valid());
        if (c.replaced) {
            std::filesystem::remove(lock_file());
            write_lock(pid_text(::getppid()));
        }
        EXPECT_EQ(remove_lock_if_unchanged(lock_file().string(), judged.get()), !c.replaced);
        if (c.replaced) EXPECT_EQ(dir.read(lock_file().string()), pid_text(::getppid()));
        else EXPECT_FALSE(std::filesystem::exists(lock_file()));
        std::filesystem::remove(lock_file());
        // Nothing set aside is left behind.
        EXPECT_TRUE(std::filesystem::is_empty(locks()));
    }
}

TEST_F(PortAccessTest, DirectOpeningLeavesNoLockFileBehind) {
    const int fd = QVCOM_AbrirUART(QVCOM_PORTA_COM2, QVCOM_VELOCIDADE_9600);
    ASSERT_GE(fd, 0);
    // The caller closes the descriptor when it likes; a lock file would
    // outlive it and hold the port for as long as the program runs.
    EXPECT_TRUE(std::filesystem::is_empty(locks()));
    ::close(fd);
}

// TIOCEXCL does not stop root: an ordinary user's open of a port the link
// holds is refused with EBUSY, and that refusal reads as "busy".
TEST_F(PortAccessTest, AnOrdinaryUserCannotOpenThePortTheLinkHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
    ::chmod(line.path().c_str(), 0666);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(locks().c_str(), 01777);
    dir.write("QVCOM.ini", config_file("COM2", "9600"));
    ASSERT_EQ(QVCOM_ConfigurarInterface(nullptr), 1) << QVCOM_ObterUltimoErro();
    // No lock file to look at: only TIOCEXCL can keep the other user off.
    std::filesystem::remove(lock_file());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0 || errno != EBUSY) ::_exit(3);
        const bool refused = QVCOM_AbrirUART(QVCOM_PORTA_COM2, QVCOM_VELOCIDADE_9600) == -1;
        ::_exit(refused && QVCOM_ObterUltimoErro() == QVCOM_ERRO_PORTA_OCUPADA ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused as busy; 2: could not drop root; 3: open not refused";

    // Closed, the port is anyone's again.
    QVCOM_DestruirInterface();
    const pid_t again = ::fork();
    ASSERT_GE(again, 0);
    if (again == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = QVCOM_AbrirUART(QVCOM_PORTA_COM2, QVCOM_VELOCIDADE_9600);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    ASSERT_EQ(::waitpid(again, &status, 0), again);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// The QVCOM_ functions that start, use and stop the link: starting from
// QVCOM.ini, and the hand-over of commands, data and replies through a real
// link to an emulated printer.
#include "ambrel_support.h"
#include "printer_emulator.h"
#include "qvcom.h"

#include <unistd.h>

#include <condition_variable>
#include <thread>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Counts the library's notifications (called on its manager thread).
struct Notifications {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<int> counts;

    void add(int count) {
        {
            std::lock_guard lock(mutex);
            counts.push_back(count);
        }
        arrived.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 5s, [&] { return counts.size() >= n; });
    }
    std::vector<int> seen() {
        std::lock_guard lock(mutex);
        return counts;
    }
};

Notifications first_notifications;
Notifications second_notifications;
void notify_first(int count) { first_notifications.add(count); }
void notify_second(int count) { second_notifications.add(count); }

constexpr const char *kCom1At9600 = "[PORTA]\n[COM1]\n\n[VELOCIDADE]\n[9600]\n";

class InterfaceTest : public PortsInTempDir {};

TEST_F(InterfaceTest, WithoutAUsableQvcomIniNothingIsOpened) {
    PtyPair line;
    point_port(0, line.path());
    struct Case {
        const char *name;
        const char *contents;  // null: no file
        int reason;
    } const cases[] = {
        {"missing", nullptr, QVCOM_ERRO_INI_AUSENTE},
        {"keys swapped", "[VELOCIDADE]\n[9600]\n[PORTA]\n[COM1]\n", QVCOM_ERRO_INI_INVALIDO},
        {"cut short", "[PORTA]\n[COM1]\n\n[VELOCIDADE]\n[96", QVCOM_ERRO_INI_INVALIDO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.contents != nullptr) dir.write("QVCOM.ini", c.contents);
        const int before = open_descriptor_count();
        EXPECT_EQ(QVCOM_ConfigurarInterface(notify_first), 0);
        EXPECT_EQ(open_descriptor_count(), before);
        EXPECT_EQ(QVCOM_ObterUltimoErro(), c.reason);
    }
    // Nothing was sent on the line either.
    EXPECT_EQ(line.drain(), "");
}

TEST_F(InterfaceTest, AFailedStartDoesNotReplaceTheNotificationFunction) {
    PtyPair line;
    point_port(0, line.path());
    dir.write("QVCOM.ini", kCom1At9600);
    ASSERT_EQ(QVCOM_ConfigurarInterface(notify_first), 1);

    std::filesystem::remove(dir.path() / "QVCOM.ini");
    EXPECT_EQ(QVCOM_ConfigurarInterface(notify_second), 0);

    // The printer's frame "A" is still announced to the first function only.
    const unsigned char frame[] = {0x02, 'A', 0x03, 0x46};
    ASSERT_EQ(::write(line.master(), frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    ASSERT_TRUE(first_notifications.wait_for(1));
    EXPECT_EQ(first_notifications.seen(), std::vector<int>{1});
    EXPECT_TRUE(second_notifications.seen().empty());
    QVCOM_DestruirInterface();
}

TEST_F(InterfaceTest, CommandsDataAndRepliesPassThroughTheLink) {
    emu::Printer printer;  // 9600, acknowledges every frame
    point_port(0, printer.slave_path());
    dir.write("QVCOM.ini", kCom1At9600);
    ASSERT_EQ(QVCOM_ConfigurarInterface(notify_first), 1);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_NENHUM);

    EXPECT_EQ(QVCOM_EnviarComando("*15|TXT|CPWIN"), 1);
    const unsigned char data[] = {'*', 0x00, 0x02, 0xFF};  // any byte values, a NUL among them
    EXPECT_EQ(QVCOM_EnviarDados(data, sizeof data), 1);
    ASSERT_TRUE(printer.wait_host_frames(2, 1s));
    const auto messages = printer.host_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(std::string(messages[0].begin(), messages[0].end()), "*15|TXT|CPWIN");
    EXPECT_EQ(messages[1], std::vector<std::uint8_t>(std::begin(data), std::end(data)));

    ASSERT_EQ(printer.send_message(std::string("RESPOSTA")), emu::Printer::Outcome::Acked);
    ASSERT_TRUE(first_notifications.wait_for(1));
    EXPECT_EQ(first_notifications.seen(), std::vector<int>{8});
    char reply[1024] = {};
    ASSERT_EQ(QVCOM_ObterRetorno(reply, sizeof reply, 10), 8);
    EXPECT_EQ(std::string(reply, 8), "RESPOSTA");

    QVCOM_DestruirInterface();
    EXPECT_EQ(QVCOM_EnviarComando("*15|TXT|CPWIN"), 0);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_SEM_LINK);
    EXPECT_EQ(printer.host_frames().size(), 2u);
}

TEST_F(InterfaceTest, TheOpenLinkNamesItsDevice) {
    emu::Printer printer;
    point_port(0, printer.slave_path());
    dir.write("QVCOM.ini", kCom1At9600);
    char device[256] = {};
    EXPECT_EQ(QVCOM_ObterDispositivo(device, sizeof device), 0);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_SEM_LINK);
    ASSERT_EQ(QVCOM_ConfigurarInterface(notify_first), 1);
    EXPECT_EQ(QVCOM_ObterDispositivo(device, sizeof device), static_cast<int>(printer.slave_path().size()));
    EXPECT_EQ(std::string(device), printer.slave_path());
    // A buffer that cannot hold the path and its NUL gets nothing.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(QVCOM_ObterDispositivo(small, sizeof small), 0);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_PARAMETRO);
    EXPECT_EQ(small[0], 'x');
    QVCOM_DestruirInterface();
}

// A send its caller stops: nothing goes out once the stop is there, and a
// stop during the wait for the printer's answer ends the wait at once
// instead of after the answer window (4-5 s).
TEST_F(InterfaceTest, AStoppableSendEndsOnItsStopDescriptor) {
    emu::Printer printer;
    point_port(0, printer.slave_path());
    dir.write("QVCOM.ini", kCom1At9600);
    ASSERT_EQ(QVCOM_ConfigurarInterface(notify_first), 1);
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);

    // Not yet stopped, answered: as QVCOM_EnviarDados.
    EXPECT_EQ(QVCOM_EnviarDadosComParada("*15|TXT|CPWIN", 13, stop[0]), 1);
    ASSERT_TRUE(printer.wait_host_frames(1, 1s));

    // The printer stays silent; the stop comes 300 ms into the wait.
    printer.set_default_answer(emu::Answer::Silent);
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(::write(stop[1], "x", 1), 1);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QVCOM_EnviarDadosComParada("*19|TXT|CPWIN", 13, stop[0]), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_ENVIO_INTERROMPIDO);
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(printer.wait_host_frames(2, 1s));

    // Stopped already: nothing is written at all.
    EXPECT_EQ(QVCOM_EnviarDadosComParada("*20|TXT|CPWIN", 13, stop[0]), 0);
    EXPECT_EQ(QVCOM_ObterUltimoErro(), QVCOM_ERRO_ENVIO_INTERROMPIDO);
    EXPECT_FALSE(printer.wait_host_frames(3, 200ms));
    QVCOM_DestruirInterface();
    ::close(stop[0]);
    ::close(stop[1]);
}

}  // namespace

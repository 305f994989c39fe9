// The command line's search job with the real library in-process: ports and
// adapters are pseudo-terminals through the library's test seam.
#include "cli/detect_job.h"
#include "core/waits.h"
#include "local_date.h"

#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "ostrine.h"
#include "memory_stream.h"
#include "printer_emulator.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A stream whose output is kept in memory.
struct Captured {
    std::string text() { return stream.text(); }
    FILE *out() { return stream.get(); }
    // The job writes through out(), which gives it the stream's FILE pointer, and the test reads
    // back what was written with text().
    MemoryStream stream;
};

// Each test runs in a fresh temporary directory: ports 0 to 3 of the library's device table point
// at paths that do not exist, so only devices linked into the adapters folder can answer, and a 50
// ms answer window keeps each probe short. The destructor undoes each seam setting and clears any
// stop request, so no test inherits another's table, window or pending stop.
class DetectCommand : public testing::Test {
protected:
    DetectCommand() {
        for (int port = 0; port < 4; ++port)
            qvcom_seam::set_device_path(port, (dir.path() / ("no-ttyS" + std::to_string(port))).string());
        std::filesystem::create_directory(dir.path() / "adapters");
        qvcom_seam::set_adapter_directory((dir.path() / "adapters").string());
        qvcom_seam::set_answer_window(50ms);
    }
    ~DetectCommand() override {
        qvcom_seam::reset_device_table();
        qvcom_seam::set_adapter_directory("");
        qvcom_seam::set_answer_window(0ms);
        clear_stop_request();
    }
    // Links the adapter name to the device path; the link is made whether or not the target can be
    // opened.
    void plug_adapter(const std::string &name, const std::string &device) {
        std::filesystem::create_symlink(device, dir.path() / "adapters" / name);
    }

    TempDir dir;
    Captured result, progress;
};

// The printer answers only at 19200, so its 9600 probe must fail before 19200 succeeds; the silent
// device is probed too and never answers.
TEST_F(DetectCommand, PrintsThePortTheDeviceAndTheSpeedFound) {
    emu::Options options;
    options.speed = B19200;
    emu::Printer printer(options);
    emu::Printer silent;
    silent.set_default_answer(emu::Answer::Silent);
    plug_adapter("ttyUSB0", silent.slave_path());
    plug_adapter("ttyUSB1", printer.slave_path());

    // True asks for the progress lines written to the second stream; the found port, device and
    // speed go to the first stream as one line, with status 0.
    EXPECT_EQ(run_detect_command(result.out(), progress.out(), true), 0);
    EXPECT_EQ(result.text(), "COMX " + printer.slave_path() + " 19200\n");
    const std::string lines = progress.text();
    for (const std::string &line : {"Procurando o ECF em " + printer.slave_path() + " a 9600 bit/s\n",
                                    "Procurando o ECF em " + printer.slave_path() + " a 19200 bit/s\n",
                                    "Procurando o ECF em " + silent.slave_path() + " a 9600 bit/s\n"})
        EXPECT_NE(lines.find(line), std::string::npos) << line;
    // The device found is recorded in ports.ini as its path followed by a newline.
    EXPECT_EQ(dir.read("ports.ini"), printer.slave_path() + "\n");
}

// With progress off, the second stream holds only the stamped failure message; status is 1 and no
// QVCOM.ini is written.
TEST_F(DetectCommand, NothingFoundIsStatusOneWithTheReasonAndNoProgressUnlessAsked) {
    emu::Printer silent;
    silent.set_default_answer(emu::Answer::Silent);
    plug_adapter("ttyACM0", silent.slave_path());

    EXPECT_EQ(run_detect_command(result.out(), progress.out(), false), 1);
    EXPECT_EQ(result.text(), "");
    EXPECT_EQ(without_time_stamps(progress.text()),
              "Tramelino: erro ao detectar ECF: o ECF nao respondeu em nenhuma porta e velocidade testada.\n"
              "Confira o cabo e se o ECF esta ligado; se a porta ou a velocidade nao forem as do ECF, \"Tramelino "
              "detectar\" o procura em todas as portas e velocidades e grava o QVCOM.ini.\n");
    EXPECT_FALSE(dir.exists("QVCOM.ini"));
}

// A device that is there but cannot be opened is named with its reason
// beside the silence of the others; on a terminal the search shows the time
// spent and its upper bound as the menu does.
TEST_F(DetectCommand, NamesWhatItCouldNotProbeAndShowsTheTimeAndItsBound) {
    emu::Printer silent;
    silent.set_default_answer(emu::Answer::Silent);
    plug_adapter("ttyACM0", silent.slave_path());
    // An exclusive, non-blocking flock on the pty's slave keeps the device locked for the whole
    // search, so the search reports it as in use by another program instead of probing it.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string held = ptsname(master);
    ASSERT_EQ(flock(slave, LOCK_EX | LOCK_NB), 0);  // another program holds it
    plug_adapter("ttyUSB0", held);

    EXPECT_EQ(run_detect_command(result.out(), progress.out(), true), 1);
    // Closed only after the run, so the lock stays held until the search ends.
    close(slave);
    close(master);
    const std::string said = without_time_stamps(progress.text());
    EXPECT_NE(said.find("Procurando o ECF em " + silent.slave_path() + " a 9600 bit/s\n"), std::string::npos) << said;
    // The bound of the whole search at five speeds, as the menu's screen has it.
    const std::string bound = "(no maximo 1:18)";
    // The elapsed-time line is redrawn after a carriage return; with 50 ms windows the search ends
    // inside its first minute.
    EXPECT_NE(said.find("\rTempo decorrido: 0:0"), std::string::npos) << said;
    EXPECT_NE(said.find(bound), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with("Tramelino: erro ao detectar ECF: o ECF nao respondeu em nenhuma porta e velocidade "
                               "testada.\nTramelino: nao testada: " + held + " esta em uso por outro programa.\n"
                               "Feche o programa que usa a porta, ou procure o ECF em outra com \"Tramelino "
                               "detectar\".\nConfira o cabo e se o ECF esta ligado; se a porta ou a velocidade nao "
                               "forem as do ECF, \"Tramelino detectar\" o procura em todas as portas e velocidades "
                               "e grava o QVCOM.ini.\n"))
        << said;
    EXPECT_EQ(result.text(), "");

    // --velocidade limits the search to that speed, and its bound with it.
    Captured limited;
    // The fourth argument carries an empty port and the speed "9600", so only that speed is probed
    // and the 19200 line must not appear.
    EXPECT_EQ(run_detect_command(result.out(), limited.out(), true, {"", "9600"}), 1);
    const std::string limited_said = limited.text();
    EXPECT_EQ(limited_said.find(" a 19200 bit/s"), std::string::npos) << limited_said;
    EXPECT_NE(limited_said.find("(no maximo 0:16)"), std::string::npos) << limited_said;
}

TEST_F(DetectCommand, AStopRequestEndsItAtOnceWithTheSignalsStatus) {
    // With the window at zero the library keeps its real answer windows, long enough that only the
    // stop request can end the search within the 3 s checked below.
    qvcom_seam::set_answer_window(0ms);  // real windows: only the stop ends it early
    emu::Printer silent;
    silent.set_default_answer(emu::Answer::Silent);
    plug_adapter("ttyUSB0", silent.slave_path());
    // Waits until six raw bytes have reached the silent device, that is the first probe, then asks
    // for a stop as SIGINT would; the jthread joins on scope exit.
    std::jthread interrupter([&] {
        silent.wait_raw_bytes(6, 5s);  // the first probe went out
        request_stop(SIGINT);
    });

    const auto start = std::chrono::steady_clock::now();
    // Status 128 plus the signal number, no result line, and no QVCOM.ini written.
    EXPECT_EQ(run_detect_command(result.out(), progress.out(), false), 128 + SIGINT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(result.text(), "");
    EXPECT_FALSE(dir.exists("QVCOM.ini"));
}

}  // namespace

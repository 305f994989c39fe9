// detect_bench - how long the printer search takes, beside the one-by-one
// order (one device and one speed at a time, the devices in the same order)
// measured in the same run. Prints rows of one Markdown table on stdout
// (tools/bench.sh adds the header); details on stderr. Exit status 1 for a
// broken run (the printer not found where it is, or found where it is not).
//
//   detect_bench [--short]
//
// Every device is an emulated printer on its own pseudo-terminal, silent
// but for the one printer, which hears only its own speed. The real answer
// windows (4-5 s) make a full run take about six minutes: every search runs
// in a process of its own (the device table is the process's), all at once,
// as they only wait. --short uses 50 ms windows: quick, figures indicative.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "ostrine.h"
#include "printer_emulator.h"
#include "qvcom.h"
#include "temp_dir.h"
#include "uart.h"

namespace {

enum class PrinterAt { adapter, comx, nowhere };

struct Scenario {
    const char *what;
    PrinterAt where;
    speed_t speed;
    const char *expected;  // "COMX 9600", or "" when nothing may be found
};

const std::array<Scenario, 3> kScenarios = {{
    {"printer at 9600 bit/s on a USB adapter not in ports.ini, four silent devices on COM1-COM4",
     PrinterAt::adapter, B9600, "COMX 9600"},
    {"printer at 115200 bit/s on COMX, four silent devices on COM1-COM4", PrinterAt::comx, B115200,
     "COMX 115200"},
    {"no printer, five silent devices (COM1-COM4, COMX)", PrinterAt::nowhere, B9600, ""},
}};

const std::array<const char *, 6> kPortNames = {"COM1", "COM2", "COM3", "COM4", "COMX", "COMY"};
const std::array<const char *, 5> kSpeedTexts = {"9600", "19200", "38400", "57600", "115200"};

using Window = std::chrono::milliseconds;

Clock::time_point window_end(Window window) {
    const Clock::time_point now = Clock::now();
    if (window.count() > 0) return now + window;
    return Clock::time_point(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()) +
                             std::chrono::seconds(5));
}

bool acknowledged_within(int fd, Clock::time_point deadline) {
    for (Clock::time_point now; (now = Clock::now()) < deadline;) {
        pollfd watch{fd, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
        unsigned char bytes[64];
        const ssize_t got = ::read(fd, bytes, sizeof bytes);
        if (got > 0 && std::memchr(bytes, 0x06, static_cast<std::size_t>(got)) != nullptr) return true;
    }
    return false;
}

// The one-by-one order: each device in turn, each speed in turn, three
// probes with their windows, as the search did before it ran every device
// at once. "PORT SPEED" of the first acknowledgement, "" for none.
std::string one_by_one(Window window, const std::string &adapter) {
    static const unsigned char probe[] = {0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
    std::vector<std::pair<std::string, std::string>> devices;
    for (int port = 0; port < 6; ++port) devices.emplace_back(kPortNames[port], port_device_path(port));
    if (!adapter.empty()) devices.emplace_back("COMX", adapter);
    for (const auto &[name, path] : devices) {
        if (path.empty()) continue;
        PortRefusal refusal;
        SerialPort fd = open_serial_port(path, true, refusal);
        if (!fd) continue;
        for (int speed = 0; speed < 5; ++speed) {
            if (!apply_uart_settings(fd.get(), speed)) break;
            for (int attempt = 0; attempt < 3; ++attempt) {
                const Clock::time_point deadline = window_end(window);
                ::tcflush(fd.get(), TCIFLUSH);
                if (::write(fd.get(), probe, sizeof probe) <= 0) continue;
                if (acknowledged_within(fd.get(), deadline)) return name + " " + kSpeedTexts[speed];
            }
        }
    }
    return "";
}

// What QVCOM.ini names, as "PORT SPEED".
std::string recorded() {
    char port[50] = {};
    char speed[50] = {};
    if (read_config_file(port, speed) != 1) return "";
    return std::string(port) + " " + speed;
}

// One search in this process: the devices of the scenario, then the search.
// Writes "seconds|found" to `report`.
void search_once(const Scenario &scenario, bool sequential, Window window, int report) {
    TempDir dir;
    std::vector<std::unique_ptr<emu::Printer>> silent;
    const auto silent_device = [&] {
        silent.push_back(std::make_unique<emu::Printer>());
        silent.back()->set_default_answer(emu::Answer::Silent);
        return silent.back()->slave_path();
    };
    for (int port = 0; port < 4; ++port) qvcom_seam::set_device_path(port, silent_device());
    std::filesystem::create_directory(dir.path() / "adapters");
    qvcom_seam::set_adapter_directory((dir.path() / "adapters").string());
    qvcom_seam::set_answer_window(window);

    emu::Options options;
    options.speed = scenario.speed;
    emu::Printer printer(options);
    std::string adapter;
    switch (scenario.where) {
    case PrinterAt::adapter:
        std::filesystem::create_symlink(printer.slave_path(), dir.path() / "adapters" / "ttyUSB0");
        adapter = printer.slave_path();
        break;
    case PrinterAt::comx:
        dir.write("ports.ini", printer.slave_path() + "\n");
        break;
    case PrinterAt::nowhere:
        dir.write("ports.ini", silent_device() + "\n");
        break;
    }

    const Clock::time_point start = Clock::now();
    std::string found;
    if (sequential) {
        found = one_by_one(window, adapter);
    } else if (QVCOM_DetectarECF() == 1) {
        found = recorded();
    }
    const double seconds = seconds_between(start, Clock::now());
    const std::string line = sprint("%.3f|%s\n", seconds, found.c_str());
    (void)!::write(report, line.data(), line.size());
}

struct Run {
    pid_t child = -1;
    int report = -1;
    double seconds = 0;
    std::string found;
    bool ok = false;
};

Run start_search(const Scenario &scenario, bool sequential, Window window) {
    int channel[2];
    require(::pipe(channel) == 0, "pipe");
    Run run;
    run.child = ::fork();
    require(run.child >= 0, "fork");
    if (run.child == 0) {
        ::close(channel[0]);
        search_once(scenario, sequential, window, channel[1]);
        ::_exit(0);
    }
    ::close(channel[1]);
    run.report = channel[0];
    return run;
}

void finish(Run &run) {
    std::string text;
    char chunk[256];
    for (ssize_t got; (got = ::read(run.report, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    ::close(run.report);
    int status = 0;
    ::waitpid(run.child, &status, 0);
    const std::size_t bar = text.find('|');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bar == std::string::npos) return;
    run.seconds = std::stod(text.substr(0, bar));
    run.found = text.substr(bar + 1);
    if (!run.found.empty() && run.found.back() == '\n') run.found.pop_back();
    run.ok = true;
}

}  // namespace

int main(int argc, char **argv) {
    const bool short_run = argc > 1 && std::string(argv[1]) == "--short";
    const Window window = short_run ? Window(50) : Window(0);
    try {
        std::vector<std::array<Run, 2>> runs;
        for (const Scenario &scenario : kScenarios)
            runs.push_back({start_search(scenario, false, window), start_search(scenario, true, window)});
        for (std::size_t i = 0; i < kScenarios.size(); ++i) {
            const Scenario &scenario = kScenarios[i];
            for (Run &run : runs[i]) finish(run);
            Run &together = runs[i][0];
            Run &in_turn = runs[i][1];
            require(together.ok && in_turn.ok, std::string("a search did not report: ") + scenario.what);
            require(together.found == scenario.expected,
                    std::string("found \"") + together.found + "\" for: " + scenario.what);
            require(in_turn.found == scenario.expected,
                    std::string("one by one found \"") + in_turn.found + "\" for: " + scenario.what);
            std::fprintf(stderr, "detection, %s: every device at once %.2f s, one by one %.2f s\n", scenario.what,
                         together.seconds, in_turn.seconds);

            // One port's search when nothing answers: 15 windows; the printer
            // at 115200 waits out four speeds (12 windows) on its own port.
            const double window_s = short_run ? 0.05 : 5.0;
            std::string target;
            bool met = false;
            switch (scenario.where) {
            case PrinterAt::adapter:
                target = "< 2 s";
                met = together.seconds < 2;
                break;
            case PrinterAt::comx:
                target = sprint("its own port's time (12 windows, ≤ %.1f s)", 12 * window_s);
                met = together.seconds <= 12 * window_s + (short_run ? 0.5 : 1.0);
                break;
            case PrinterAt::nowhere:
                target = short_run ? "one port's time (15 windows)" : "one port's time, < 80 s";
                met = together.seconds <= 15 * window_s + (short_run ? 0.5 : 1.0) && (short_run || together.seconds < 80);
                break;
            }
            print_row(std::string("Detection: ") + scenario.what,
                      sprint("%.2f s (one by one: %.1f s)", together.seconds, in_turn.seconds), target, yes_no(met));
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "detect_bench: broken run: %s\n", error.what());
        return 1;
    }
    return 0;
}

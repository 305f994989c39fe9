// detect_bench - how long the printer search takes, beside today's order
// (every device at once with the full windows only, as the search ran
// before it first tried the known printer and a quick pass) measured in the
// same run. Prints rows of one Markdown table on stdout (tools/bench.sh adds
// the header); details on stderr. Exit status 1 for a broken run (the
// printer not found where it is, or found where it is not).
//
//   detect_bench [--short]
//
// Every device is an emulated printer on its own pseudo-terminal, silent
// but for the one printer, which hears only its own speed. With the real
// answer windows (4-5 s) a full run takes about a minute and a half: every
// search runs in a process of its own (the device table is the process's),
// all at once, as they only wait. --short uses 50 ms windows (the quick
// ones too): quick, figures indicative.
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

namespace {

enum class PrinterAt { known_com2, comx, adapter, nowhere };

struct Scenario {
    const char *what;
    PrinterAt where;
    speed_t speed;
    const char *expected;  // "COMX 9600", or "" when nothing may be found
};

const std::array<Scenario, 4> kScenarios = {{
    {"printer at 57600 bit/s on COM2 where QVCOM.ini says, three silent devices", PrinterAt::known_com2, B57600,
     "COM2 57600"},
    {"printer at 115200 bit/s on COMX, four silent devices on COM1-COM4", PrinterAt::comx, B115200,
     "COMX 115200"},
    {"printer at 57600 bit/s on a USB adapter not in ports.ini, four silent devices", PrinterAt::adapter, B57600,
     "COMX 57600"},
    {"no printer, five silent devices (COM1-COM4, COMX)", PrinterAt::nowhere, B9600, ""},
}};

using Window = std::chrono::milliseconds;

// What QVCOM.ini names, as "PORT SPEED".
std::string recorded() {
    char port[50] = {};
    char speed[50] = {};
    if (read_config_file(port, speed) != 1) return "";
    return std::string(port) + " " + speed;
}

// One search in this process: the devices of the scenario, then the search.
// Writes "seconds|found" to `report`.
void search_once(const Scenario &scenario, bool todays_order, Window window, int report) {
    TempDir dir;
    std::vector<std::unique_ptr<emu::Printer>> silent;
    const auto silent_device = [&] {
        silent.push_back(std::make_unique<emu::Printer>());
        silent.back()->set_default_answer(emu::Answer::Silent);
        return silent.back()->slave_path();
    };
    for (int port = 0; port < 4; ++port)
        if (scenario.where != PrinterAt::known_com2 || port != 1) qvcom_seam::set_device_path(port, silent_device());
    std::filesystem::create_directory(dir.path() / "adapters");
    qvcom_seam::set_adapter_directory((dir.path() / "adapters").string());
    qvcom_seam::set_answer_window(window);
    qvcom_seam::set_lock_directory((dir.path() / "adapters").string());
    qvcom_seam::set_console_list_file((dir.path() / "no-consoles").string());
    qvcom_seam::set_full_search_only(todays_order);

    emu::Options options;
    options.speed = scenario.speed;
    emu::Printer printer(options);
    switch (scenario.where) {
    case PrinterAt::known_com2:
        qvcom_seam::set_device_path(1, printer.slave_path());
        dir.write("QVCOM.ini", "[PORTA]\n[COM2]\n\n[VELOCIDADE]\n[57600]\n");
        break;
    case PrinterAt::adapter:
        std::filesystem::create_symlink(printer.slave_path(), dir.path() / "adapters" / "ttyUSB0");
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
    if (QVCOM_DetectarECF() == 1) found = recorded();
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

Run start_search(const Scenario &scenario, bool todays_order, Window window) {
    int channel[2];
    require(::pipe(channel) == 0, "pipe");
    Run run;
    run.child = ::fork();
    require(run.child >= 0, "fork");
    if (run.child == 0) {
        ::close(channel[0]);
        search_once(scenario, todays_order, window, channel[1]);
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
            Run &now = runs[i][0];
            Run &today = runs[i][1];
            require(now.ok && today.ok, std::string("a search did not report: ") + scenario.what);
            require(now.found == scenario.expected, std::string("found \"") + now.found + "\" for: " + scenario.what);
            require(today.found == scenario.expected,
                    std::string("today's order found \"") + today.found + "\" for: " + scenario.what);
            std::fprintf(stderr, "detection, %s: known, quick, full %.2f s; today's order %.2f s\n", scenario.what,
                         now.seconds, today.seconds);

            // With the real windows: the known printer in under a second, any
            // printer in under 3 s, nothing found in under 80 s plus the quick
            // pass (2 s). The short run's windows are all 50 ms.
            std::string target;
            bool met = false;
            switch (scenario.where) {
            case PrinterAt::known_com2:
                target = short_run ? "one window" : "< 1 s";
                met = now.seconds < (short_run ? 0.05 + 0.1 : 1.0);
                break;
            case PrinterAt::comx:
            case PrinterAt::adapter:
                target = short_run ? "the quick pass (5 windows)" : "< 3 s";
                met = now.seconds < (short_run ? 0.25 + 0.2 : 3.0);
                break;
            case PrinterAt::nowhere:
                target = short_run ? "21 windows" : "< 80 s + the quick pass";
                met = now.seconds < (short_run ? 21 * 0.05 + 0.5 : 82.0);
                break;
            }
            print_row(std::string("Detection: ") + scenario.what,
                      sprint("%.2f s (today's order: %.2f s)", now.seconds, today.seconds), target, yes_no(met));
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "detect_bench: broken run: %s\n", error.what());
        return 1;
    }
    return 0;
}

// Printer detection: finds the port and speed at which the printer answers.
//
// Principles of operation
// - The caller's thread lists the devices: COM1-COM4, COMX and COMY (from
//   ports.ini, read afresh), then the USB serial adapters (ttyUSB*, ttyACM*)
//   that none of those already names. A device named twice is probed once.
// - Three steps, each ending the search on the first answer: the port and
//   speed QVCOM.ini names, alone, one probe with a short window (the printer
//   found last time, found again at once); a quick pass, one probe per
//   speed with a short window on every device at once (a printer at any
//   speed within seconds); then the full search with the full windows, for
//   printers slow to answer.
// - In each step every device gets a thread of its own. It opens and takes
//   its device as the link does (serial_port.h: consoles, ports of other
//   programs and non-terminals are passed over untouched, the reason traced),
//   then runs its speeds in order, each probe followed by a wait in poll()
//   on the device, the search's stop descriptor and the caller's, until the
//   answer window closes. The device is given back when its thread ends.
// - The first ACK claims the win and signals the stop descriptor: every other
//   thread leaves its wait at once and closes its device. Only the caller's
//   thread writes QVCOM.ini (and ports.ini for an adapter), once all threads
//   have ended, both or neither (write_detection_result).
// - With QVCOM_RASTRO set, each probe, every byte read back and each window
//   that closes unanswered go into the line trace, tagged with the device
//   and speed, since the devices' lines interleave.
#include "ostrine.h"
#include "port_identity.h"
#include "posix_io.h"
#include "qvcom.h"
#include "trace.h"
#include "uart.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The frame of the printer's "*46" command: STX, "*46", ETX and the checksum,
// the sum of the five bytes before it (0x99). Sent as it stands.
constexpr std::array<unsigned char, 6> kProbe = {0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
constexpr unsigned char kAck = 0x06;
constexpr unsigned char kNak = 0x15;

constexpr int kFullAttempts = 3;
constexpr int kAdapter = -1;  // a USB adapter that ports.ini does not name yet
constexpr int kGivenPath = -2;  // a device path the caller named

// The short window of the first two steps: a printer that answers at all
// does so within a few milliseconds of the probe's last byte.
constexpr std::chrono::milliseconds kQuickWindow{400};

using Clock = std::chrono::steady_clock;

// The end of one answer window: the fifth whole second from now (4 to 5 s of
// real time), or the short window, or the window the tests have set.
Clock::time_point window_end(bool quick) {
    const Clock::time_point now = Clock::now();
    if (const auto window = qvcom_seam::answer_window(); window.count() > 0) return now + window;
    if (quick) return now + kQuickWindow;
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    return Clock::time_point(whole_seconds + std::chrono::seconds(5));
}

struct Device {
    int port;          // 0-5, kAdapter or kGivenPath
    std::string path;
};

// One step of the search: the speeds each device is probed at, in order,
// the probes per speed and the window.
struct Step {
    std::vector<int> speeds;
    int attempts;
    bool quick;
};

// Adapter names in the order a person reads them: ttyACM before ttyUSB,
// ttyUSB2 before ttyUSB10.
bool adapter_order(const std::string &a, const std::string &b) {
    const auto split = [](const std::string &name) {
        std::size_t digits = name.size();
        while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
        return std::pair(name.substr(0, digits), name.substr(digits));
    };
    const auto [prefix_a, number_a] = split(a);
    const auto [prefix_b, number_b] = split(b);
    if (prefix_a != prefix_b) return prefix_a < prefix_b;
    if (number_a.size() != number_b.size()) return number_a.size() < number_b.size();
    return number_a < number_b;
}

// The USB serial adapters present, by their names in the adapter directory
// (/dev/ttyUSB0). A name longer than the 19 characters ports.ini lines once
// held (only an adapter directory other than /dev has such names) is
// recorded as the device it leads to, as it always was; none is left out
// for its length any more. A stable name the user wrote in ports.ini for
// the same device is probed as that port, and kept.
std::vector<std::string> adapter_paths() {
    constexpr std::size_t kShortPath = 19;
    const std::filesystem::path directory = adapter_directory();
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), adapter_order);

    std::vector<std::string> paths;
    for (const std::string &name : names) {
        std::string path = (directory / name).string();
        if (path.size() > kShortPath) {
            if (const std::optional<PortIdentity> identity = port_identity(path)) path = identity->canonical;
        }
        paths.push_back(path);
    }
    return paths;
}

std::vector<Device> devices_to_probe() {
    std::vector<Device> devices;
    // Every name of one port is that port, probed once, under the first
    // name it is met by (ports.ini's before an adapter's). What is no
    // device goes by its canonical path.
    std::vector<PortIdentity> seen;
    const auto add = [&](int port, const std::string &path) {
        if (path.empty()) return;  // COMX/COMY without a line in ports.ini
        if (const std::optional<PortIdentity> identity = port_identity(path)) {
            const auto same = [&](const PortIdentity &other) {
                return identity->device != 0 ? identity->same_port(other)
                                             : other.device == 0 && other.canonical == identity->canonical;
            };
            if (std::find_if(seen.begin(), seen.end(), same) != seen.end()) return;
            seen.push_back(*identity);
        }
        devices.push_back({port, path});
    };
    // ports.ini is read once for this search, afresh.
    std::string comx, comy;
    read_port_paths(comx, comy);
    for (int port = 0; port < 4; ++port) add(port, fixed_device_path(port));
    add(QVCOM_PORTA_COMX, comx);
    add(QVCOM_PORTA_COMY, comy);
    for (const std::string &path : adapter_paths()) add(kAdapter, path);
    return devices;
}

// The port and speed QVCOM.ini names, when it names them rightly and the
// device is among those searched: the printer found last time.
std::optional<std::pair<std::size_t, int>> known_printer(const std::vector<Device> &devices) {
    char port[50] = {};
    char speed[50] = {};
    if (read_config_file(port, speed) != 1) return std::nullopt;
    const int port_index = port_index_of_name(port);
    const int speed_index = speed_index_of_text(speed);
    if (port_index < 0 || speed_index < 0) return std::nullopt;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].port == port_index) return std::pair(i, speed_index);
    return std::nullopt;
}

// One search: the devices' threads share it.
class Search {
public:
    Search(QVCOM_ProgressoDeteccao progress, void *context, int caller_stop,
           std::unique_ptr<line_trace::Trace> trace, std::size_t device_count)
        : stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), caller_stop_(caller_stop), progress_(progress),
          context_(context), trace_(std::move(trace)), refusals_(device_count) {}

    bool ready() const { return stop_.valid(); }

    // One step's probing of one device, on its own thread.
    void probe(const Device &device, std::size_t index, const Step &step) {
        PortRefusal refusal;
        SerialPort port = open_serial_port(device.path, true, refusal);
        if (!port) {
            if (trace_) trace_->note("nao aberto: " + refusal.account(), device.path);
            refusals_[index] = refusal;  // this thread's own slot
            // A device that is not there is no news; one that is there and
            // cannot be probed is.
            if (refusal.reason != QVCOM_ERRO_DISPOSITIVO_AUSENTE) report(device.path, -refusal.reason);
            return;
        }
        for (const int speed : step.speeds) {
            report(device.path, speed_bits_per_second(speed));
            if (!apply_line_settings(port.get(), speed, CarriageReturn::read_as_line_feed)) break;
            const std::string where =
                trace_ ? device.path + " " + std::to_string(speed_bits_per_second(speed)) : std::string();
            const Answer answer = probe_at_speed(port.get(), where, step);
            if (answer == Answer::ack) claim(index, speed);
            if (answer != Answer::none) break;
        }
        report(device.path, 0);
    }

    // Ends every wait at once.
    void stop() {
        const std::uint64_t one = 1;
        (void)posix_io::retry_on_eintr([&] { return ::write(stop_.get(), &one, sizeof one); });
    }
    bool over() const { return won_.load() || stopped_by_caller(); }

    bool stopped_by_caller() const {
        if (caller_stop_ < 0) return false;
        pollfd look{caller_stop_, POLLIN, 0};
        return posix_io::poll_until(&look, 1, Clock::now()) > 0;  // a look, no wait
    }

    // Why device `index` was not opened; empty (reason 0) when it was.
    // Read only between steps.
    const PortRefusal &refusal(std::size_t index) const { return refusals_[index]; }

    // A line in the trace, if there is one.
    void note(std::string_view text) const {
        if (trace_) trace_->note(text);
    }

    // The winner; read only once every thread has ended.
    std::optional<std::pair<std::size_t, int>> winner() const {
        if (!won_.load()) return std::nullopt;
        return std::pair(winner_index_, winner_speed_);
    }

private:
    enum class Answer { ack, none, gone, stopped };

    // `where` tags the trace's lines (empty when there is no trace).
    Answer probe_at_speed(int fd, const std::string &where, const Step &step) {
        for (int attempt = 0; attempt < step.attempts; ++attempt) {
            const Clock::time_point deadline = window_end(step.quick);
            // An ACK left over from an earlier probe must not count for this one.
            ::tcflush(fd, TCIFLUSH);
            if (trace_) trace_->frame_sent(kProbe, attempt + 1, step.attempts, where);
            const ssize_t sent =
                posix_io::retry_on_eintr([&] { return ::write(fd, kProbe.data(), kProbe.size()); });
            if (sent <= 0) {  // this attempt is used up without waiting
                if (trace_) trace_->note("a sonda nao pode ser escrita", where);
                continue;
            }
            const Answer answer = await_ack(fd, deadline, where);
            if (answer == Answer::none && trace_) trace_->note("sem resposta", where);
            if (answer == Answer::gone && trace_) trace_->note("o dispositivo nao da mais nada", where);
            if (answer != Answer::none) return answer;
        }
        return Answer::none;
    }

    // Waits for the ACK until the deadline. Any other byte (a NAK, line noise,
    // the start of the printer's reply) is dropped and the window runs on. A
    // device that hangs up ends the wait: nothing more can come from it.
    Answer await_ack(int fd, Clock::time_point deadline, const std::string &where) {
        // A negative caller descriptor is skipped by poll().
        pollfd watch[3] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}, {caller_stop_, POLLIN, 0}};
        for (;;) {
            if (Clock::now() >= deadline) return Answer::none;
            const int ready = posix_io::poll_until(watch, 3, deadline);
            if (ready < 0) return Answer::gone;
            if (watch[1].revents != 0 || watch[2].revents != 0) return Answer::stopped;
            if (ready == 0) continue;

            unsigned char bytes[64];
            const ssize_t got = posix_io::retry_on_eintr([&] { return ::read(fd, bytes, sizeof bytes); });
            if (got > 0) {
                if (trace_) trace_received(bytes, static_cast<std::size_t>(got), where);
                if (std::memchr(bytes, kAck, static_cast<std::size_t>(got)) != nullptr) return Answer::ack;
                continue;
            }
            if (got < 0 && errno == EAGAIN) continue;
            return Answer::gone;
        }
    }

    // A lone answer byte reads as in the link's trace; anything else as bytes.
    void trace_received(const unsigned char *bytes, std::size_t size, const std::string &where) const {
        if (size == 1 && (bytes[0] == kAck || bytes[0] == kNak)) {
            trace_->lone_byte_received(bytes[0], where);
        } else {
            trace_->bytes_received({bytes, size}, where);
        }
    }

    // The first ACK wins; the others stop.
    void claim(std::size_t index, int speed) {
        bool expected = false;
        if (!won_.compare_exchange_strong(expected, true)) return;
        winner_index_ = index;
        winner_speed_ = speed;
        stop();
    }

    // One call at a time, whichever thread makes it.
    void report(const std::string &path, int bits_per_second) {
        if (progress_ == nullptr) return;
        std::lock_guard lock(progress_mutex_);
        progress_(context_, path.c_str(), bits_per_second);
    }

    posix_io::UniqueFd stop_;
    const int caller_stop_;
    const QVCOM_ProgressoDeteccao progress_;
    void *const context_;
    const std::unique_ptr<line_trace::Trace> trace_;  // null without QVCOM_RASTRO
    std::mutex progress_mutex_;
    std::atomic<bool> won_{false};
    std::size_t winner_index_ = 0;  // written by the winner before its thread ends
    int winner_speed_ = 0;
    std::vector<PortRefusal> refusals_;  // one slot per device, written by its thread only
};

int fail(int reason) {
    set_last_error(reason);
    return 0;
}

// Runs one step on the devices `chosen` (indices into `devices`) and waits
// for their threads. They take none of the application's signals: those
// stay with its own threads, whose waits they are meant to end. A device
// refused in an earlier step is not tried again. False when the system gave
// no thread.
bool run_step(Search &search, const std::vector<Device> &devices, const std::vector<std::size_t> &chosen,
              const Step &step) {
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    bool started = true;
    {
        std::vector<std::jthread> probes;
        probes.reserve(chosen.size());
        try {
            for (const std::size_t i : chosen) {
                if (search.refusal(i).reason != 0) continue;
                probes.emplace_back([&search, &devices, &step, i] { search.probe(devices[i], i, step); });
            }
        } catch (const std::system_error &) {
            started = false;
            search.stop();
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }  // every probe thread joined here
    return started;
}

void tell(const Device &device, int speed, QVCOM_ECFDetectado *found) {
    if (found == nullptr) return;
    *found = {};
    found->porta = device.port >= 0 ? device.port : -1;
    found->velocidade = speed;
    const std::size_t length = std::min(device.path.size(), sizeof found->dispositivo - 1);
    std::memcpy(found->dispositivo, device.path.data(), length);
}

// Records the winner: QVCOM.ini names it, and an adapter becomes COMX
// (ports.ini's first line); both files or neither.
int record(const Device &device, int speed, QVCOM_ECFDetectado *found) {
    const bool adapter = device.port == kAdapter;
    const unsigned port = adapter ? static_cast<unsigned>(QVCOM_PORTA_COMX) : static_cast<unsigned>(device.port);
    if (write_detection_result(port, static_cast<unsigned>(speed), adapter ? device.path : std::string()) != 1)
        return 0;  // the reason is set
    Device recorded = device;
    recorded.port = static_cast<int>(port);
    tell(recorded, speed, found);
    set_last_error(QVCOM_ERRO_NENHUM);
    return 1;
}

// The whole search. `only_speed` -1 for every speed; `record_result`: write
// the files (a search of the configured devices) or only tell (a search
// for this run).
int detect(std::vector<Device> devices, int only_speed, bool try_known, bool record_result,
           QVCOM_ProgressoDeteccao progress, void *context, int caller_stop, QVCOM_ECFDetectado *found) {
    std::string heading = "deteccao do ECF em " + std::to_string(devices.size()) + " dispositivos";
    for (std::size_t i = 0; i < devices.size(); ++i) heading += (i == 0 ? ": " : ", ") + devices[i].path;
    Search search(progress, context, caller_stop, line_trace::Trace::from_environment(heading), devices.size());
    if (!search.ready()) return fail(QVCOM_ERRO_RECURSOS);
    // Which port each name is, for whoever reads the trace.
    for (const Device &device : devices)
        if (const std::optional<PortIdentity> identity = port_identity(device.path); identity && identity->device)
            search.note(device.path + ": dispositivo " + identity->description());

    std::vector<int> speeds;
    for (int speed = 0; speed < kSpeedCount; ++speed)
        if (only_speed < 0 || speed == only_speed) speeds.push_back(speed);
    std::vector<std::size_t> everyone(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) everyone[i] = i;

    bool started = true;
    const bool quick_steps = !qvcom_seam::full_search_only();
    if (try_known && quick_steps) {
        if (const auto known = known_printer(devices)) {
            search.note("passo 1: a porta e a velocidade do QVCOM.ini");
            started = run_step(search, devices, {known->first}, {{known->second}, 1, true});
        }
    }
    if (quick_steps && started && !search.over()) {
        search.note("passo 2: uma sonda por velocidade em todos os dispositivos");
        started = run_step(search, devices, everyone, {speeds, 1, true});
    }
    if (started && !search.over()) {
        search.note("passo 3: busca completa");
        started = run_step(search, devices, everyone, {speeds, kFullAttempts, false});
    }
    // A stop asked for by the caller leaves the files alone, even if an ACK
    // came in the same moment.
    if (search.stopped_by_caller()) {
        search.note("deteccao cancelada");
        return fail(QVCOM_ERRO_DETECCAO_CANCELADA);
    }
    if (!started) return fail(QVCOM_ERRO_RECURSOS);
    const auto winner = search.winner();
    if (!winner) {
        search.note("nenhum ECF respondeu");
        // One device asked for that could not be opened: that is the reason.
        if (devices.size() == 1 && search.refusal(0).reason != 0) {
            set_refusal(search.refusal(0));
            return 0;
        }
        return fail(QVCOM_ERRO_ECF_NAO_ENCONTRADO);
    }
    const Device &device = devices[winner->first];
    const std::string where =
        "ECF encontrado em " + device.path + " a " + std::to_string(speed_bits_per_second(winner->second)) + " bit/s";
    if (!record_result) {
        tell(device, winner->second, found);
        search.note(where);
        set_last_error(QVCOM_ERRO_NENHUM);
        return 1;
    }
    const int recorded = record(device, winner->second, found);
    search.note(where + (recorded == 1 ? "; QVCOM.ini gravado" : "; QVCOM.ini nao pode ser gravado"));
    return recorded;
}

}  // namespace

extern "C" int QVCOM_DetectarECFComProgresso(QVCOM_ProgressoDeteccao progresso, void *contexto, int parada,
                                             QVCOM_ECFDetectado *encontrado) {
    clear_failure_detail();
    // An update of the files that a crash cut short is completed first, so
    // the known printer is read from what the last search found.
    finish_pending_update();
    return detect(devices_to_probe(), -1, true, true, progresso, contexto, parada, encontrado);
}

extern "C" int QVCOM_DetectarECF(void) { return QVCOM_DetectarECFComProgresso(nullptr, nullptr, -1, nullptr); }

extern "C" int QVCOM_DetectarECFEm(const char *porta, int velocidade, QVCOM_ProgressoDeteccao progresso,
                                   void *contexto, int parada, QVCOM_ECFDetectado *encontrado) {
    clear_failure_detail();
    if (velocidade < -1 || velocidade >= kSpeedCount) return fail(QVCOM_ERRO_PARAMETRO);
    std::vector<Device> devices;
    if (porta != nullptr) {
        std::string path;
        int port_index = -1;
        if (!resolve_port(porta, path, port_index)) return 0;  // the reason is set
        devices.push_back({port_index >= 0 ? port_index : kGivenPath, path});
    } else {
        devices = devices_to_probe();
    }
    return detect(std::move(devices), velocidade, false, false, progresso, contexto, parada, encontrado);
}

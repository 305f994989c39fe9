#include "detection.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.h"
#include "messages.h"
#include "serial_port.h"
#include "wakeup.h"

namespace {

using Clock = std::chrono::steady_clock;

// One report of the library: a device whose probing started at a speed, or
// ended (bits_per_second 0).
struct Report {
    std::string device;
    int bits_per_second;
};

// The library's search on a helper thread.
class SearchRun {
public:
    explicit SearchRun(const PortChoice &choice = {}) : choice_(choice) {
        // The helper takes none of the stop signals: they land on the
        // console's thread, whose waits they end.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal_number);
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
        try {
            thread_ = std::thread([this] { search(); });
        } catch (const std::system_error &) {
            reason_ = QVCOM_ERRO_RECURSOS;
            finished_ = true;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~SearchRun() {
        cancel();
        if (thread_.joinable()) thread_.join();
    }
    SearchRun(const SearchRun &) = delete;
    SearchRun &operator=(const SearchRun &) = delete;

    // Readable when there is news: a report, or the end of the search.
    int wakeup() const { return news_.fd(); }
    void cancel() const { cancel_.signal(); }
    bool finished() const { return finished_.load(); }

    // Reports not taken yet, in the order they came.
    std::vector<Report> take_reports() {
        drain_wakeup(news_.fd());
        std::lock_guard lock(mutex_);
        return std::exchange(reports_, {});
    }

    // Waits for the end of the search; the outcome, as far as the library
    // tells it (a cancel is told apart by the caller).
    SearchOutcome outcome() {
        if (thread_.joinable()) thread_.join();
        SearchOutcome outcome;
        outcome.end = result_ > 0 ? SearchEnd::found : SearchEnd::not_found;
        outcome.reason = reason_;
        outcome.detail = detail_;
        outcome.found = found_;
        return outcome;
    }

private:
    void search() {
        if (choice_.any()) {
            const int speed = choice_.speed.empty() ? -1 : speed_index_of_text(choice_.speed.c_str());
            result_ = QVCOM_DetectarECFEm(choice_.port.empty() ? nullptr : choice_.port.c_str(), speed,
                                          &SearchRun::on_progress, this, cancel_.fd(), &found_);
        } else {
            result_ = QVCOM_DetectarECFComProgresso(&SearchRun::on_progress, this, cancel_.fd(), &found_);
        }
        reason_ = QVCOM_ObterDetalheErro(&detail_);
        finished_ = true;
        news_.signal();
    }

    static void on_progress(void *context, const char *device, int bits_per_second) {
        auto *self = static_cast<SearchRun *>(context);
        {
            std::lock_guard lock(self->mutex_);
            self->reports_.push_back({device, bits_per_second});
        }
        self->news_.signal();
    }

    const PortChoice choice_;
    WakeUp news_;
    WakeUp cancel_;
    std::mutex mutex_;
    std::vector<Report> reports_;
    std::atomic<bool> finished_{false};
    // Written by the helper thread before `finished_`, read after the join.
    int result_ = 0;
    int reason_ = 0;
    QVCOM_DetalheErro detail_{};
    QVCOM_ECFDetectado found_{};
    std::thread thread_;
};

// M:SS
std::string clock_text(int seconds) {
    char text[16];
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    return text;
}

// What is being tried: each device with the speed it is at, in the order the
// devices started; a device leaves the list when its probing ends.
class Trying {
public:
    void take(const std::vector<Report> &reports) {
        for (const Report &report : reports) {
            auto at = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const Report &known) { return known.device == report.device; });
            if (report.bits_per_second < 0) continue;  // not opened: never being tried
            if (report.bits_per_second == 0) {
                if (at != devices_.end()) devices_.erase(at);
            } else if (at != devices_.end()) {
                at->bits_per_second = report.bits_per_second;
            } else {
                devices_.push_back(report);
            }
        }
    }

    // `elapsed` and `bound` in whole seconds.
    std::string screen(int elapsed, int bound) const {
        std::string text(kClearScreen);
        text += "\n\n\tProcurando o ECF em todas as portas seriais ao mesmo tempo...\n\n";
        for (const Report &device : devices_)
            text += "\t" + device.device + " a " + std::to_string(device.bits_per_second) + " bit/s\n";
        text += "\n\tTempo decorrido: " + clock_text(elapsed) + " (no maximo " + clock_text(bound) + ")\n";
        text += "\n\nPara cancelar digite C e pressione <ENTER>.\n";
        return text;
    }

private:
    std::vector<Report> devices_;
};

// Cancels the search for `end` and waits for it to end.
SearchOutcome stop_search(SearchRun &run, SearchEnd end) {
    run.cancel();
    SearchOutcome outcome = run.outcome();
    // An answer that came in the same moment as the cancel still counts.
    if (outcome.end != SearchEnd::found) outcome.end = end;
    return outcome;
}

}  // namespace

std::string port_name(int port) {
    const char *name = port_name_of(port);
    return name != nullptr ? name : "?";
}

int search_upper_bound_seconds(int speeds, bool with_known_printer) {
    // Windows as the library documents them: 0.4 s for the known printer's
    // probe and for each speed of the quick pass, then three windows of at
    // most 5 s per speed.
    const int tenths = (with_known_printer ? 4 : 0) + speeds * 4 + speeds * 3 * 50;
    return (tenths + 9) / 10;
}

SearchOutcome search_with_screen(Console &con) {
    SearchRun run;
    Trying trying;
    std::string shown;
    bool input_open = true;
    const Clock::time_point start = Clock::now();
    const int bound = search_upper_bound_seconds(5, true);
    for (;;) {
        trying.take(run.take_reports());
        if (run.finished()) break;
        const int elapsed =
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
        if (const std::string screen = trying.screen(std::min(elapsed, bound), bound); screen != shown) {
            put(con, screen);
            shown = screen;
        }
        // The deadline only bounds the wait: news and input wake it.
        switch (wait_for_input(con, Clock::now() + std::chrono::seconds(1), run.wakeup(), input_open)) {
        case InputWait::stopped:
            return stop_search(run, SearchEnd::stopped);
        case InputWait::ready: {
            const std::optional<std::string> line = read_line(con, 80);
            if (!line) return stop_search(run, SearchEnd::stopped);  // the operator's terminal is gone
            if (is_cancel(*line)) return stop_search(run, SearchEnd::cancelled);
            break;
        }
        case InputWait::woken:
        case InputWait::timeout:
            break;
        }
    }
    return run.outcome();
}

namespace {

// The command line's progress on a terminal: a line for each device and
// speed as its probing starts, and below them one line redrawn in place with
// the time spent and the most the search can take, as the menu shows it.
class SearchLines {
public:
    SearchLines(Console &progress, int bound) : progress_(progress), bound_(bound), start_(Clock::now()) {}

    void device(const Report &report) {
        clear();
        print(progress_, "Procurando o ECF em %s a %d bit/s\n", report.device.c_str(), report.bits_per_second);
    }
    void time() {
        const int elapsed =
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
        const std::string line =
            "Tempo decorrido: " + clock_text(std::min(elapsed, bound_)) + " (no maximo " + clock_text(bound_) + ")";
        drawn_ = line.size();
        write_output(progress_.out, "\r" + line, OutputMode::redraw);
    }
    // The line of time leaves the room to what follows.
    void clear() {
        if (drawn_ == 0) return;
        write_output(progress_.out, "\r" + std::string(drawn_, ' ') + "\r", OutputMode::redraw);
        drawn_ = 0;
    }

private:
    Console &progress_;
    const int bound_;
    const Clock::time_point start_;
    std::size_t drawn_ = 0;
};

// Why nothing was found, when the library's reason is that nothing answered:
// nothing to try at all, only devices that could not be opened, or devices
// tried that stayed silent; each device not tried is named with its reason.
std::string nothing_found_text(const std::vector<Report> &refused, bool tried_any) {
    std::string text;
    if (!tried_any && refused.empty()) {
        text = "Tramelino: nenhum ECF foi procurado: nao ha porta serial nem adaptador USB neste computador "
               "(confira o cabo e o adaptador USB).\n";
    } else if (!tried_any) {
        text = "Tramelino: nenhum ECF foi procurado: nenhuma porta pode ser aberta.\n";
    } else {
        text = "Tramelino: erro ao detectar ECF: o ECF nao respondeu em nenhuma porta e velocidade testada.\n";
    }
    for (const Report &device : refused) {
        QVCOM_DetalheErro detail{};
        const std::size_t length = std::min(device.device.size(), sizeof detail.dispositivo - 1);
        device.device.copy(detail.dispositivo, length);
        text += "Tramelino: nao testada: " + reason_text(-device.bits_per_second, detail) + ".\n";
        const std::string next = next_step_text(-device.bits_per_second);
        if (!next.empty() && text.find(next) == std::string::npos) text += next + "\n";
    }
    if (tried_any) text += next_step_text(QVCOM_ERRO_SEM_RESPOSTA) + "\n";
    return text;
}

}  // namespace

int run_detect_command(Console &result, Console &progress, bool show_progress, const PortChoice &choice) {
    SearchRun run(choice);
    SearchOutcome outcome;
    // --velocidade limits the search to that speed; --porta to that device,
    // without the known printer's probe.
    SearchLines lines(progress, search_upper_bound_seconds(choice.speed.empty() ? 5 : 1, !choice.any()));
    std::vector<Report> refused;
    bool tried_any = false;
    for (;;) {
        for (const Report &report : run.take_reports()) {
            if (report.bits_per_second < 0) refused.push_back(report);
            if (report.bits_per_second > 0) {
                tried_any = true;
                if (show_progress) lines.device(report);
            }
        }
        if (run.finished()) {
            outcome = run.outcome();
            break;
        }
        if (show_progress) lines.time();
        if (wait_for_input(progress, Clock::now() + std::chrono::seconds(1), run.wakeup(), false) ==
            InputWait::stopped) {
            outcome = stop_search(run, SearchEnd::stopped);
            break;
        }
    }
    if (show_progress) lines.clear();
    switch (outcome.end) {
    case SearchEnd::found: {
        // A device path given for this run names itself: it is what
        // --porta takes next time.
        const std::string port = outcome.found.porta >= 0 ? port_name(outcome.found.porta) : outcome.found.dispositivo;
        const std::string found = port + " " + outcome.found.dispositivo + " " +
                                  std::to_string(speed_bits_per_second(outcome.found.velocidade));
        if (!write_output(result.out, found + "\n")) {
            // A script reading the result would get nothing: not a success.
            const int error = errno;
            write_messages(progress.out, "Tramelino: erro ao escrever na saida padrao: " + file_error_text(error) +
                                             ".\nO ECF foi encontrado: " + found + ".\n");
            return kExitFileError;
        }
        return 0;
    }
    case SearchEnd::stopped:
    case SearchEnd::cancelled:
        write_messages(progress.out, "Tramelino: deteccao interrompida; QVCOM.ini nao foi alterado.\n");
        return stop_signal() > 0 ? 128 + stop_signal() : 1;
    case SearchEnd::not_found:
        break;
    }
    if (outcome.reason == QVCOM_ERRO_ECF_NAO_ENCONTRADO) {
        write_messages(progress.out, nothing_found_text(refused, tried_any));
        return 1;
    }
    const std::string next = next_step_text(outcome.reason);
    write_messages(progress.out, "Tramelino: erro ao detectar ECF: " + reason_text(outcome.reason, outcome.detail) +
                                     ".\n" + (next.empty() ? "" : next + "\n"));
    return 1;
}

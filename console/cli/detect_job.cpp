#include "cli/detect_job.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "cli/command_line.h"
#include "core/capture.h"
#include "core/messages.h"
#include "core/output.h"
#include "core/waits.h"
#include "serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;

// The command line's progress on a terminal: a line for each device and
// speed as its probing starts, and below them one line redrawn in place with
// the time spent and the most the search can take, as the menu shows it.
class SearchLines {
public:
    SearchLines(FILE *progress, int bound) : progress_(progress), bound_(bound), start_(Clock::now()) {}

    void device(const SearchReport &report) {
        clear();
        write_output(progress_, "Procurando o ECF em " + report.device + " a " + std::to_string(report.bits_per_second) + " bit/s\n");
    }
    void time() {
        const int elapsed =
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
        const std::string line =
            "Tempo decorrido: " + minutes_and_seconds(std::chrono::seconds(std::min(elapsed, bound_))) + " (no maximo " + minutes_and_seconds(std::chrono::seconds(bound_)) + ")";
        drawn_ = line.size();
        write_output(progress_, "\r" + line, OutputMode::redraw);
    }
    // The line of time leaves the room to what follows.
    void clear() {
        if (drawn_ == 0) return;
        write_output(progress_, "\r" + std::string(drawn_, ' ') + "\r", OutputMode::redraw);
        drawn_ = 0;
    }

private:
    FILE *const progress_;
    const int bound_;
    const Clock::time_point start_;
    std::size_t drawn_ = 0;
};

// Why nothing was found, when the library's reason is that nothing answered:
// nothing to try at all, only devices that could not be opened, or devices
// tried that stayed silent; each device not tried is named with its reason.
std::string nothing_found_text(const std::vector<SearchReport> &refused, bool tried_any) {
    std::string text;
    if (!tried_any && refused.empty()) {
        text = "Tramelino: nenhum ECF foi procurado: nao ha porta serial nem adaptador USB neste computador "
               "(confira o cabo e o adaptador USB).\n";
    } else if (!tried_any) {
        text = "Tramelino: nenhum ECF foi procurado: nenhuma porta pode ser aberta.\n";
    } else {
        text = "Tramelino: erro ao detectar ECF: o ECF nao respondeu em nenhuma porta e velocidade testada.\n";
    }
    for (const SearchReport &device : refused) {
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

int run_detect_command(FILE *result, FILE *progress, bool show_progress, const PortChoice &choice) {
    SearchRun run(choice);
    SearchOutcome outcome;
    // --velocidade limits the search to that speed; --porta to that device,
    // without the known printer's probe.
    SearchLines lines(progress, search_upper_bound_seconds(choice.speed.empty() ? 5 : 1, !choice.any()));
    std::vector<SearchReport> refused;
    bool tried_any = false;
    for (;;) {
        for (const SearchReport &report : run.take_reports()) {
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
        if (wait_for_descriptors(-1, run.wakeup(), Clock::now() + std::chrono::seconds(1)) ==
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
        if (!write_output(result, found + "\n")) {
            // A script reading the result would get nothing: not a success.
            const int error = errno;
            write_messages(progress, "Tramelino: erro ao escrever na saida padrao: " + file_error_text(error) +
                                             ".\nO ECF foi encontrado: " + found + ".\n");
            return kExitFileError;
        }
        return 0;
    }
    case SearchEnd::stopped:
    case SearchEnd::cancelled:
        write_messages(progress, "Tramelino: deteccao interrompida; QVCOM.ini nao foi alterado.\n");
        return stop_signal() > 0 ? 128 + stop_signal() : 1;
    case SearchEnd::not_found:
        break;
    }
    if (outcome.reason == QVCOM_ERRO_ECF_NAO_ENCONTRADO) {
        write_messages(progress, nothing_found_text(refused, tried_any));
        return 1;
    }
    const std::string next = next_step_text(outcome.reason);
    write_messages(progress, "Tramelino: erro ao detectar ECF: " + reason_text(outcome.reason, outcome.detail) +
                                     ".\n" + (next.empty() ? "" : next + "\n"));
    return 1;
}

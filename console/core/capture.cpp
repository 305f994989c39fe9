#include "core/capture.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/capture_internal.h"

// How leituras.log names the end of a capture.
const char *outcome_word(CaptureEnd end) {
    switch (end) {
    case CaptureEnd::completed: return "concluida";
    case CaptureEnd::cancelled:
    case CaptureEnd::stopped:
    case CaptureEnd::stopped_before_send: return "cancelada";
    case CaptureEnd::silence: return "silencio";
    case CaptureEnd::line_down: return "conexao_caiu";
    case CaptureEnd::refused: return "recusado";
    case CaptureEnd::file_error: return "erro_arquivo";
    case CaptureEnd::link_unavailable: return "sem_conexao";
    case CaptureEnd::gave_up_waiting: return "espera_cancelada";
    case CaptureEnd::other_printer: return "outro_ecf";
    }
    return "desconhecido";
}

namespace capture_detail {

// The capture's story: the send, the follow of the stream, and the end
// each of them reaches (capture_end.cpp).
CaptureResult Capture::run() {
    if (std::optional<CaptureResult> unsent = send()) return std::move(*unsent);
    return follow();
}

}  // namespace capture_detail

std::string reading_file_name(int entry) {
    switch (entry) {
    case 1:
    case 2: return "leituramf.txt";
    case 3:
    case 4: return "leituramfd.txt";
    case 5: return "leiturax.txt";
    default: return "leiturap.txt";
    }
}

std::string partial_file_name(int entry) {
    std::string name = reading_file_name(entry);
    return name.insert(name.size() - 4, "_parcial");
}

int whole_seconds(std::chrono::steady_clock::duration duration) {
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(duration).count());
}

std::chrono::steady_clock::duration silence_waited(const CaptureStatus &status) {
    return status.received_any ? status.silent_for : status.elapsed;
}

std::string minutes_and_seconds(std::chrono::steady_clock::duration duration) {
    const long long seconds = std::max<long long>(0, std::chrono::floor<std::chrono::seconds>(duration).count());
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

std::string earlier_arrival_text(const EarlierReadingStatus &status) {
    using namespace std::chrono;
    // Bytes within the last second: the printer is sending, whatever the
    // frame pauses of the line.
    const std::string since = minutes_and_seconds(status.silent_for);
    if (status.silent_for < seconds(1)) return "chegando dados (ultimo byte ha " + since + ")";
    return "sem novos dados ha " + since;
}

std::string earlier_time_left_text(const EarlierReadingStatus &status) {
    // A countdown: a started second counts whole.
    return "se nada mais chegar, a espera termina em " +
           minutes_and_seconds(std::chrono::ceil<std::chrono::seconds>(status.time_left)) + " (" +
           minutes_and_seconds(status.silence_limit) + " apos o ultimo byte)";
}

CaptureTarget entry_target(int entry) { return {reading_file_name(entry), partial_file_name(entry), true, {}}; }

CaptureResult perform_capture(CaptureView &view, PrinterLine &line, int entry, const std::string &command) {
    return perform_capture(view, line, entry, command, entry_target(entry));
}

// The target names the files: the entry is only the menu's way to them.
CaptureResult perform_capture(CaptureView &view, PrinterLine &line, int /*entry*/, const std::string &command,
                              const CaptureTarget &target) {
    capture_detail::Capture capture(view, line, command, target);
    return capture.run();
}

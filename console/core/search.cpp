#include "core/search.h"

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <utility>

#include "serial_port.h"

SearchRun::SearchRun(const PortChoice &choice) : choice_(choice) {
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

SearchRun::~SearchRun() {
    cancel();
    if (thread_.joinable()) thread_.join();
}

std::vector<SearchReport> SearchRun::take_reports() {
    drain_wakeup(news_.fd());
    std::lock_guard lock(mutex_);
    return std::exchange(reports_, {});
}

SearchOutcome SearchRun::outcome() {
    if (thread_.joinable()) thread_.join();
    SearchOutcome outcome;
    outcome.end = result_ > 0 ? SearchEnd::found : SearchEnd::not_found;
    outcome.reason = reason_;
    outcome.detail = detail_;
    outcome.found = found_;
    return outcome;
}

void SearchRun::search() {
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

void SearchRun::on_progress(void *context, const char *device, int bits_per_second) {
    auto *self = static_cast<SearchRun *>(context);
    {
        std::lock_guard lock(self->mutex_);
        self->reports_.push_back({device, bits_per_second});
    }
    self->news_.signal();
}

SearchOutcome stop_search(SearchRun &run, SearchEnd end) {
    run.cancel();
    SearchOutcome outcome = run.outcome();
    // An answer that came in the same moment as the cancel still counts.
    if (outcome.end != SearchEnd::found) outcome.end = end;
    return outcome;
}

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

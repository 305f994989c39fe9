// search.h - the printer search, whoever asked for it.
//
// Principles of operation: the library's search (QVCOM_DetectarECFComProgresso)
// runs on a helper thread of ours, which takes none of the stop signals. It
// reports each device and speed as their probing starts; the reports are kept
// under a mutex and announced through a wake-up descriptor. The face's thread
// waits in poll() on that wake-up, its operator's input and the stop request,
// shows what is being tried, and cancels the run when it must: the cancel
// descriptor ends the search at once (the library never writes QVCOM.ini then).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/link_calls.h"
#include "core/wakeup.h"
#include "qvcom.h"
enum class SearchEnd {
    found,      // QVCOM.ini (and ports.ini for an adapter) now name the printer
    not_found,  // no device answered, or the files could not be written
    cancelled,  // the operator typed C and ENTER
    stopped,    // a stop signal, or the operator's input ended
};

struct SearchOutcome {
    SearchEnd end = SearchEnd::not_found;
    int reason = 0;            // QVCOM_ERRO_* when not found
    QVCOM_DetalheErro detail{};  // when not found: the device it concerns, if one
    QVCOM_ECFDetectado found{};  // when found
};

// The longest a search can take, in whole seconds: the known printer's
// probe, the quick pass and the full search (see QVCOM_DetectarECF), over
// `speeds` speeds.
int search_upper_bound_seconds(int speeds, bool with_known_printer);

// One report of the library: a device whose probing started at a speed, or
// ended (bits_per_second 0), or could not be opened (minus the reason).
struct SearchReport {
    std::string device;
    int bits_per_second;
};

// The library's search on a helper thread, for as long as the object lives
// (destroying it cancels the search and waits for its end). With a port or
// speed chosen, only those are probed and no file is written.
class SearchRun {
public:
    explicit SearchRun(const PortChoice &choice = {});
    ~SearchRun();
    SearchRun(const SearchRun &) = delete;
    SearchRun &operator=(const SearchRun &) = delete;

    // Readable when there is news: a report, or the end of the search.
    int wakeup() const { return news_.fd(); }
    void cancel() const { cancel_.signal(); }
    bool finished() const { return finished_.load(); }

    // Reports not taken yet, in the order they came.
    std::vector<SearchReport> take_reports();

    // Waits for the end of the search; the outcome, as far as the library
    // tells it (a cancel is told apart by the caller).
    SearchOutcome outcome();

private:
    void search();
    static void on_progress(void *context, const char *device, int bits_per_second);

    const PortChoice choice_;
    WakeUp news_;
    WakeUp cancel_;
    std::mutex mutex_;
    std::vector<SearchReport> reports_;
    std::atomic<bool> finished_{false};
    // Written by the helper thread before `finished_`, read after the join.
    int result_ = 0;
    int reason_ = 0;
    QVCOM_DetalheErro detail_{};
    QVCOM_ECFDetectado found_{};
    std::thread thread_;
};

// Cancels the search for `end` and waits for it to end.
SearchOutcome stop_search(SearchRun &run, SearchEnd end);

// The port name of a port index ("COM1" ... "COMY").
std::string port_name(int port);

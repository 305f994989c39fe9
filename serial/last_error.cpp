// The reason of the library's last failure. The library prints nothing, so
// the application asks for this and turns it into a message.
#include "ostrine.h"
#include "posix_io.h"
#include "qvcom.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::atomic<int> last_failure{QVCOM_ERRO_NENHUM};
std::mutex detail_mutex;
QVCOM_DetalheErro detail{};  // guarded by detail_mutex

void copy_text(char *to, std::size_t capacity, const std::string &text) {
    const std::size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(to, text.data(), length);
    to[length] = '\0';
}

// The program's name of a process, as the kernel keeps it; empty when the
// process is gone or not ours to look at.
std::string program_of(int pid) {
    if (pid <= 0) return {};
    // The kernel keeps at most 15 bytes and a line end.
    const posix_io::SmallFile comm = posix_io::read_small_file("/proc/" + std::to_string(pid) + "/comm", 64);
    if (comm.error != 0) return {};
    return comm.text.substr(0, std::min(comm.text.find_first_of("\r\n"), comm.text.find('\0')));
}
}  // namespace

void set_last_error(int code) { last_failure.store(code, std::memory_order_relaxed); }

int last_error() { return last_failure.load(std::memory_order_relaxed); }

void set_failure_detail(const std::string &device, int holder, const std::string &lock_file) {
    QVCOM_DetalheErro fresh{};
    copy_text(fresh.dispositivo, sizeof fresh.dispositivo, device);
    fresh.processo = holder;
    copy_text(fresh.programa, sizeof fresh.programa, program_of(holder));
    copy_text(fresh.trava, sizeof fresh.trava, lock_file);
    std::lock_guard lock(detail_mutex);
    detail = fresh;
}

void clear_failure_detail() {
    std::lock_guard lock(detail_mutex);
    detail = {};
}

extern "C" int QVCOM_ObterDetalheErro(QVCOM_DetalheErro *detalhe) {
    if (detalhe != nullptr) {
        std::lock_guard lock(detail_mutex);
        *detalhe = detail;
    }
    return last_error();
}

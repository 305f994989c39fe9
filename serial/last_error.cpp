// The reason of the library's last failure. The library prints nothing, so
// the application asks for this and turns it into a message.
#include "ostrine.h"
#include "qvcom.h"

#include <atomic>

namespace {
std::atomic<int> last_failure{QVCOM_ERRO_NENHUM};
}

void set_last_error(int code) { last_failure.store(code, std::memory_order_relaxed); }

int last_error() { return last_failure.load(std::memory_order_relaxed); }

// QVCOM.ini and ports.ini are untrusted: whatever bytes they hold, the readers
// stay inside their buffers and leave NUL-terminated strings.
#include "ostrine.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void write_file(const char *name, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(name, "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

bool terminated_within(const char *buffer, size_t capacity) {
    return std::memchr(buffer, '\0', capacity) != nullptr;
}

char work_dir[] = "/tmp/qvcom-fuzz-XXXXXX";

void remove_work_dir() {
    std::remove("QVCOM.ini");
    std::remove("ports.ini");
    ::rmdir(work_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The readers work in the current directory: give them a private one,
    // removed again when the run ends.
    if (mkdtemp(work_dir) == nullptr || chdir(work_dir) != 0) std::abort();
    std::atexit(remove_work_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    write_file("QVCOM.ini", data, size);
    char port[50];
    char speed[50];
    std::memset(port, 'p', sizeof port);
    std::memset(speed, 's', sizeof speed);
    const int result = read_config_file(port, speed);
    if (result != 1 && result != -1) std::abort();
    if (result == 1 && (!terminated_within(port, sizeof port) || !terminated_within(speed, sizeof speed)))
        std::abort();

    write_file("ports.ini", data, size);
    const int ports = int_read();
    if (ports != 1 && ports != -1) std::abort();
    if (!terminated_within(DevX, sizeof DevX) || !terminated_within(DevY, sizeof DevY)) std::abort();
    if (ports == 1 && (std::strpbrk(DevX, "\r\n") != nullptr || std::strpbrk(DevY, "\r\n") != nullptr))
        std::abort();
    return 0;
}

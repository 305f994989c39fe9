// Frame codec under arbitrary input: decoding never writes past its buffer,
// and every message that format_command accepts decodes back unchanged.
#include "ostrine.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char frame[kFrameCapacity];
    const int length = static_cast<int>(size < sizeof frame ? size : sizeof frame);
    std::memcpy(frame, data, static_cast<size_t>(length));
    const int decoded = unformat_command(frame, length);
    if (decoded < 0 || decoded > kFrameCapacity) std::abort();

    int frame_length = 0;
    auto framed = format_command(data, static_cast<int>(size < 4096 ? size : 4096), &frame_length);
    if (framed) {
        if (frame_length < 3 || frame_length > kFrameCapacity) std::abort();
        const int back = unformat_command(framed.get(), frame_length);
        if (size > 0 && (static_cast<size_t>(back) != size || std::memcmp(framed.get(), data, size) != 0))
            std::abort();
    }
    return 0;
}

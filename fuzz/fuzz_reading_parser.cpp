// The capture's stream parser, fed the same bytes cut into chunks in any way
// (the library hands over whatever the pipe holds). The input is a sequence
// of chunks, each a length byte followed by that many bytes (the last one
// may be short). Whatever the cutting: the same text, end and progress as
// one chunk gives, and that text is exactly what the record format leaves
// of the stream: no header byte, no marker, nothing after the end.
#include "core/reading_parser.h"
#include "record_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::vector<unsigned char>> chunks;
    std::vector<unsigned char> whole;
    for (size_t at = 0; at < size;) {
        const size_t length = data[at++];
        const size_t take = length < size - at ? length : size - at;
        chunks.emplace_back(data + at, data + at + take);
        whole.insert(whole.end(), data + at, data + at + take);
        at += take;
    }

    ReadingParser chunked;
    std::string chunked_text;
    for (const auto &chunk : chunks) chunked.feed(chunk, chunked_text);

    ReadingParser at_once;
    std::string text;
    at_once.feed(whole, text);

    if (chunked_text != text) std::abort();
    if (chunked.finished() != at_once.finished()) std::abort();
    if (chunked.progress_mode() != at_once.progress_mode()) std::abort();
    if (chunked.progress_digits() != at_once.progress_digits()) std::abort();
    if (chunked.progress_text_bytes() != at_once.progress_text_bytes()) std::abort();
    if (at_once.progress_text_bytes() > text.size()) std::abort();
    if (text != record_text(whole)) std::abort();
    return 0;
}

// The receive state machine and the manager's check, fed any byte stream the
// line can carry. Compared with a model of the receive side and with the
// printer emulator's reading of the wire format (written apart from the
// library): the same events, never a frame over 1200 bytes, every frame
// starts with STX and has its ETX before the checksum, and the check accepts
// exactly the frames the emulator decodes, with the same message, without
// leaving its buffer.
#include "frame_cutter.h"
#include "ostrine.h"
#include "printer_emulator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The receive side as the protocol states it. Idle: ACK and NAK are
// answers, STX opens a frame, anything else is noise. In a frame: a raw ACK
// or NAK breaks it off; a frame that could no longer end (ETX and checksum)
// within 1200 bytes is dropped; ETX is followed by exactly one checksum byte.
class ModelCutter {
public:
    FrameCutter::Event feed(std::uint8_t byte) {
        using Event = FrameCutter::Event;
        if (!in_frame_) {
            if (byte == emu::ACK) return Event::ack;
            if (byte == emu::NAK) return Event::nak;
            if (byte == emu::STX) {
                frame_.assign(1, byte);
                in_frame_ = true;
                checksum_due_ = false;
            }
            return Event::none;
        }
        if (checksum_due_) {
            frame_.push_back(byte);
            in_frame_ = false;
            return Event::frame;
        }
        if (byte == emu::ACK || byte == emu::NAK || frame_.size() + 2 > emu::kMaxFrame) {
            in_frame_ = false;
            return Event::dropped;
        }
        frame_.push_back(byte);
        checksum_due_ = byte == emu::ETX;
        return Event::none;
    }
    const std::vector<std::uint8_t> &frame() const { return frame_; }

private:
    bool in_frame_ = false;
    bool checksum_due_ = false;
    std::vector<std::uint8_t> frame_;
};

void check_frame(std::span<const unsigned char> frame, const std::vector<std::uint8_t> &model_frame) {
    if (frame.size() > static_cast<std::size_t>(kFrameCapacity) || frame.size() < 3) std::abort();
    if (frame[0] != emu::STX || frame[frame.size() - 2] != emu::ETX) std::abort();
    if (frame.size() != model_frame.size() || std::memcmp(frame.data(), model_frame.data(), frame.size()) != 0)
        std::abort();

    // The manager decodes in place in a buffer of exactly 1200 bytes, so
    // ASan sees any write past it.
    auto *buffer = new unsigned char[kFrameCapacity];
    std::memcpy(buffer, frame.data(), frame.size());
    const int length = unformat_command(buffer, static_cast<int>(frame.size()));
    if (length < 0 || length > kFrameCapacity) std::abort();
    const auto reference = emu::decode_printer_frame(frame);
    const bool accepted = reference.has_value() && !reference->empty();
    if ((length > 0) != accepted) std::abort();
    if (length > 0 && (reference->size() != static_cast<std::size_t>(length) ||
                       std::memcmp(buffer, reference->data(), reference->size()) != 0))
        std::abort();
    delete[] buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FrameCutter cutter;
    ModelCutter model;
    for (size_t i = 0; i < size; ++i) {
        const FrameCutter::Event event = cutter.feed(data[i]);
        if (event != model.feed(data[i])) std::abort();
        if (event == FrameCutter::Event::frame) check_frame(cutter.frame(), model.frame());
    }
    return 0;
}

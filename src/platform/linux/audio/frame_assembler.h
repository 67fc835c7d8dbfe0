#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace quillora::platform::pulse {

// Turns the server's byte fragments into whole frames of typed samples.
// Fragments need not be aligned nor end on a frame boundary, so the bytes go
// through a buffer of the right type and a partial frame waits for the next
// fragment.
template <class T>
class FrameAssembler {
public:
    explicit FrameAssembler(std::size_t channels) : frame_bytes_(channels * sizeof(T)) {}

    template <class Deliver>
    void push(const unsigned char* data, std::size_t size, Deliver&& deliver) {
        const std::size_t total = pending_.size() + size;
        const std::size_t whole = total - total % frame_bytes_;
        if (whole == 0) {
            pending_.insert(pending_.end(), data, data + size);
            return;
        }
        samples_.resize(whole / sizeof(T));
        auto* out = reinterpret_cast<unsigned char*>(samples_.data());
        if (!pending_.empty()) std::memcpy(out, pending_.data(), pending_.size());
        const std::size_t taken = whole - pending_.size();
        std::memcpy(out + pending_.size(), data, taken);
        pending_.assign(data + taken, data + size);
        deliver(std::span<const T>(samples_));
    }

private:
    std::size_t frame_bytes_;
    std::vector<unsigned char> pending_;
    std::vector<T> samples_;
};

}  // namespace quillora::platform::pulse

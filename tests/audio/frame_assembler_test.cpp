// Byte fragments from the sound server become whole frames, whatever their
// alignment and wherever they are cut.

#include "platform/linux/audio/frame_assembler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace quillora::platform::pulse {
namespace {

TEST(FrameAssembler, CutsAnywhereComeOutAsWholeFrames) {
    const std::int16_t samples[] = {1, -2, 3, -4, 5, -6};  // three stereo frames
    // One byte of offset, so the fragments are not aligned for int16.
    std::vector<unsigned char> storage(1 + sizeof samples);
    std::memcpy(storage.data() + 1, samples, sizeof samples);
    const unsigned char* bytes = storage.data() + 1;

    FrameAssembler<std::int16_t> assembler(2);
    std::vector<std::vector<std::int16_t>> delivered;
    const auto push = [&](std::size_t from, std::size_t size) {
        assembler.push(bytes + from, size,
                       [&](std::span<const std::int16_t> s) { delivered.emplace_back(s.begin(), s.end()); });
    };
    push(0, 3);   // mid-sample
    EXPECT_TRUE(delivered.empty());
    push(3, 6);   // completes two frames, leaves one byte over
    push(9, 1);   // mid-frame
    push(10, 0);
    push(10, 2);  // completes the last frame
    EXPECT_EQ(delivered, (std::vector<std::vector<std::int16_t>>{{1, -2, 3, -4}, {5, -6}}));
}

}  // namespace
}  // namespace quillora::platform::pulse

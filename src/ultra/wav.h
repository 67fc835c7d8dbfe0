#pragma once
// The audio the cloud engine is sent: a 16-bit PCM WAV file held in memory.

#include <span>
#include <string>

namespace quillora::ultra {

// A complete WAV file (RIFF, PCM, one channel, 16,000 samples per second, 16
// bits) of `samples`: a 44-byte header and 2 bytes per sample, built in one
// buffer. Each sample is clamped to [-1, 1], scaled by 32,767 and truncated
// toward zero; NaN becomes 0. Cannot fail.
std::string encode_wav(std::span<const float> samples);

}  // namespace quillora::ultra

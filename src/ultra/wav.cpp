#include "ultra/wav.h"

#include <cmath>
#include <cstdint>

namespace quillora::ultra {

namespace {

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::int16_t to_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    const float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
    // Truncation toward zero keeps the scale symmetric: -1.0 is -32,767.
    return static_cast<std::int16_t>(clamped * 32767.0f);
}

}  // namespace

std::string encode_wav(std::span<const float> samples) {
    constexpr std::uint32_t sample_rate = 16000;
    // The size fields are 32-bit; a recording long enough to overflow them
    // (over 37 hours) is far beyond the longest dictation.
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);

    std::string out;
    out.reserve(44 + samples.size() * 2);
    out.append("RIFF");
    put_u32(out, 36 + data_bytes);
    out.append("WAVE");
    out.append("fmt ");
    put_u32(out, 16);               // format chunk length
    put_u16(out, 1);                // PCM
    put_u16(out, 1);                // one channel
    put_u32(out, sample_rate);
    put_u32(out, sample_rate * 2);  // bytes per second
    put_u16(out, 2);                // bytes per frame
    put_u16(out, 16);               // bits per sample
    out.append("data");
    put_u32(out, data_bytes);
    for (float s : samples) put_u16(out, static_cast<std::uint16_t>(to_pcm16(s)));
    return out;
}

}  // namespace quillora::ultra

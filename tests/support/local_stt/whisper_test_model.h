#pragma once
// Whisper model files that real whisper.cpp loads, generated on the spot so
// that no model weights are ever downloaded.

#include <cstdint>
#include <filesystem>

namespace quillora::test {

// The header fields of a whisper.cpp model file.
struct WhisperModelDims {
    std::int32_t n_vocab = 51865;  // 51865 and more: multilingual
    std::int32_t n_audio_ctx = 1500;
    std::int32_t n_audio_state = 64;
    std::int32_t n_audio_head = 2;
    std::int32_t n_audio_layer = 1;
    std::int32_t n_text_ctx = 448;
    std::int32_t n_text_state = 64;
    std::int32_t n_text_head = 2;
    std::int32_t n_text_layer = 1;
    std::int32_t n_mels = 80;
    std::int32_t ftype = 1;  // 16-bit float weights
};

// Tiny dimensions for tests: loads and runs in milliseconds.
WhisperModelDims tiny_model_dims();
// The dimensions of the `base` model, for real compute costs.
WhisperModelDims base_model_dims();

enum class Weights {
    none,    // no tensors: whisper.cpp loads it as an empty test model
    zeros,   // every tensor, all zero, written as holes (a sparse file)
    random,  // every tensor, small pseudo-random values from the seed
    // Every tensor zero but the decoder's embeddings and final norm, set so
    // that each 30 s window decodes to `fixed_model_text` in one segment and
    // ends: the compute of every layer is real, the decoder runs a short,
    // fixed number of steps and the pass answers text. Needs the standard
    // multilingual vocabulary (51865).
    fixed_text,
};

// What a model written with Weights::fixed_text hears in every window.
inline constexpr const char* fixed_model_text = "hello world";

// Writes a model file: the header, mel filters, a vocabulary of the 256
// single-byte tokens (whisper.cpp adds the special tokens itself) and the
// tensors as `weights` says.
void write_whisper_model(const std::filesystem::path& path, const WhisperModelDims& dims, Weights weights,
                         std::uint32_t seed = 1);

}  // namespace quillora::test

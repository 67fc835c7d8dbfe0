#pragma once
// The few whisper.cpp calls the engine makes, behind an interface, so that the
// engine's logic runs against a scripted fake in tests and against the real
// library in the program (whisper_cpp.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::local_stt {

// What a pass hands to whisper_full. Everything else of whisper.cpp's
// decoding parameters is fixed (whisper_cpp.cpp sets every field).
struct DecodeParams {
    int n_threads = 4;
    int audio_ctx = 0;  // 0: the model's own
    std::string language;
    std::optional<std::string> initial_prompt;
};

// The buffers a pass decodes in (caches, spectrogram, compute buffers: well
// over 100 MB for the `base` model). A model keeps one, and passes take
// turns with it.
class WhisperState {
public:
    virtual ~WhisperState() = default;
    // whisper_full_with_state; answers its result code (0 on success).
    // `stop` is asked between the steps of the pass (before and after each
    // encoder run, after each decoder step); once it answers true the pass
    // ends early, its result code and segments then mean nothing.
    virtual int full(const DecodeParams& params, const std::vector<float>& samples,
                     const std::function<bool()>& stop) = 0;
    virtual int n_segments() = 0;
    // nullptr when whisper.cpp has no text for the segment.
    virtual const char* segment_text(int i) = 0;
    virtual float segment_no_speech_prob(int i) = 0;
};

// A loaded model (one whisper.cpp context) and its decoding state, freed
// with the last handle.
class WhisperModel {
public:
    virtual ~WhisperModel() = default;
    // The model's decoding state, made on first use and kept; nullptr when
    // whisper.cpp cannot create one (the next call tries again). Only one
    // pass at a time may use it: callers hold the engine's pass lock.
    virtual WhisperState* state() = 0;
};

class WhisperBackend {
public:
    virtual ~WhisperBackend() = default;
    // Loads the model file at `path` (UTF-8); nullptr when whisper.cpp gives
    // no context.
    virtual std::shared_ptr<WhisperModel> load(const std::string& path) = 0;
};

}  // namespace quillora::local_stt

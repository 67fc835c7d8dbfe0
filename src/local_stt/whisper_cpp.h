#pragma once
// The engine's seam backed by the real whisper.cpp library.

#include "local_stt/whisper_seam.h"

#include <whisper.h>

#include <memory>

namespace quillora::local_stt {

// The real library. The first call also makes the process's allocator give
// large blocks back to the system when they are freed (see whisper_cpp.cpp).
std::shared_ptr<WhisperBackend> whisper_cpp_backend();

// The context parameters every model is loaded with: CPU only, flash
// attention, no token-level time alignment.
whisper_context_params context_params();

// whisper.cpp's decoding parameters for a pass. Every field is set, so the
// result does not depend on the defaults of a whisper.cpp release. The
// returned struct points into `p` (language, prompt): keep `p` alive.
whisper_full_params full_params(const DecodeParams& p);

// Makes whisper.cpp and ggml drop their log messages. Start-up calls it once;
// later calls do nothing.
void silence_whisper_logs();

}  // namespace quillora::local_stt

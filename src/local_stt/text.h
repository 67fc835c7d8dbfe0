#pragma once
// The text rules of a pass: input padding, language, prompt, audio context,
// and the repeated-phrase test on its output.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::local_stt {

// 1.1 s at 16 kHz: shorter input is padded with silence up to this.
inline constexpr std::size_t min_samples = 17'600;

// A copy of `samples`, zero-padded to min_samples when shorter.
std::vector<float> padded_samples(const std::vector<float>& samples);

// The language whisper.cpp gets for a language setting: trimmed, lower-cased;
// "", "auto", "multi" and "unknown" give "auto"; otherwise the part before the
// first '_' or '-' ("pt_BR" gives "pt").
std::string whisper_language(std::string_view setting);

// The prompt for a list of words: trimmed, empty ones dropped, joined with
// ", "; nullopt when none is left.
std::optional<std::string> prompt_text(const std::vector<std::string>& words);

// The encoder context of a fast pass over `n_samples` (already padded): 50
// frames per second of audio plus 256, rounded up, at most 1,500.
int fast_audio_ctx(std::size_t n_samples);

// The threads of a pass: the logical processors reported, at most 8; 4 when
// the system reports none.
int pass_threads(unsigned reported);

// Words for the repeat test: split at Unicode white space, non-alphanumeric
// characters trimmed from both ends, Unicode lower-cased, empty ones dropped.
std::vector<std::string> normalized_words(std::string_view text);

// Whether some run of `k` words is immediately followed by the same run.
bool has_repeated_phrase(const std::vector<std::string>& words, std::size_t k);

// Whether a fast text repeats itself enough to warrant a full pass: more than
// five words and a repeated run of 3 up to n/2 words.
bool needs_full_pass(std::string_view fast_text);

}  // namespace quillora::local_stt

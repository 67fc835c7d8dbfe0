#include "local_stt/whisper_cpp.h"

#include <ggml.h>
#include <malloc.h>

#include <mutex>

namespace quillora::local_stt {

namespace {

bool stop_asked(void* stop) { return (*static_cast<const std::function<bool()>*>(stop))(); }

class CppState : public WhisperState {
public:
    CppState(whisper_context* ctx, whisper_state* state) : ctx_(ctx), state_(state) {}
    ~CppState() override { whisper_free_state(state_); }
    CppState(const CppState&) = delete;
    CppState& operator=(const CppState&) = delete;

    int full(const DecodeParams& params, const std::vector<float>& samples,
             const std::function<bool()>& stop) override {
        whisper_full_params fp = full_params(params);
        if (stop) {
            // whisper.cpp asks the first before each encoder run (false ends
            // the pass) and the second after each encoder and decoder step
            // (true ends it).
            void* data = const_cast<std::function<bool()>*>(&stop);
            fp.encoder_begin_callback = [](whisper_context*, whisper_state*, void* stop) { return !stop_asked(stop); };
            fp.encoder_begin_callback_user_data = data;
            fp.abort_callback = [](void* stop) { return stop_asked(stop); };
            fp.abort_callback_user_data = data;
        }
        return whisper_full_with_state(ctx_, state_, fp, samples.data(), static_cast<int>(samples.size()));
    }
    int n_segments() override { return whisper_full_n_segments_from_state(state_); }
    const char* segment_text(int i) override { return whisper_full_get_segment_text_from_state(state_, i); }
    float segment_no_speech_prob(int i) override {
        return whisper_full_get_segment_no_speech_prob_from_state(state_, i);
    }

private:
    whisper_context* ctx_;  // the model's; it outlives the state
    whisper_state* state_;
};

class CppModel : public WhisperModel {
public:
    explicit CppModel(whisper_context* ctx) : ctx_(ctx) {}
    ~CppModel() override {
        state_.reset();
        whisper_free(ctx_);
    }
    CppModel(const CppModel&) = delete;
    CppModel& operator=(const CppModel&) = delete;

    WhisperState* state() override {
        if (!state_) {
            if (whisper_state* state = whisper_init_state(ctx_)) state_ = std::make_unique<CppState>(ctx_, state);
        }
        return state_.get();
    }

private:
    whisper_context* ctx_;
    std::unique_ptr<CppState> state_;
};

class CppBackend : public WhisperBackend {
public:
    std::shared_ptr<WhisperModel> load(const std::string& path) override {
        whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), context_params());
        if (!ctx) return nullptr;
        return std::make_shared<CppModel>(ctx);
    }
};

void discard_log(ggml_log_level, const char*, void*) {}

// Every pass allocates buffers of megabytes (the samples, the padded input,
// the spectrogram) on whichever blocking-pool thread runs it. Once glibc's
// sliding mmap threshold has risen past their size it serves them from that
// thread's own arena and keeps them there when they are freed, so with
// dozens of pool threads the process grows with every dictation. A fixed
// threshold gives every block of 256 KiB or more its own mapping, returned
// to the system when it is freed.
void keep_large_buffers_off_the_arenas() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

}  // namespace

std::shared_ptr<WhisperBackend> whisper_cpp_backend() {
    keep_large_buffers_off_the_arenas();
    return std::make_shared<CppBackend>();
}

whisper_context_params context_params() {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    p.flash_attn = true;
    p.gpu_device = 0;
    p.dtw_token_timestamps = false;
    p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    p.dtw_n_top = -1;
    p.dtw_aheads.n_heads = 0;
    p.dtw_aheads.heads = nullptr;
    p.dtw_mem_size = 134'217'728;
    return p;
}

whisper_full_params full_params(const DecodeParams& d) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.strategy = WHISPER_SAMPLING_GREEDY;
    p.n_threads = d.n_threads;
    p.n_max_text_ctx = 16384;
    p.offset_ms = 0;
    p.duration_ms = 0;
    p.translate = false;
    p.no_context = true;
    p.no_timestamps = false;
    p.single_segment = false;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.token_timestamps = false;
    p.thold_pt = 0.01f;
    p.thold_ptsum = 0.01f;
    p.max_len = 0;
    p.split_on_word = false;
    p.max_tokens = 0;
    p.debug_mode = false;
    p.audio_ctx = d.audio_ctx;
    p.tdrz_enable = false;
    p.suppress_regex = nullptr;
    p.initial_prompt = d.initial_prompt ? d.initial_prompt->c_str() : nullptr;
    p.carry_initial_prompt = false;
    p.prompt_tokens = nullptr;
    p.prompt_n_tokens = 0;
    p.language = d.language.c_str();
    p.detect_language = false;
    p.suppress_blank = true;
    p.suppress_nst = false;
    p.temperature = 0.0f;
    p.max_initial_ts = 1.0f;
    p.length_penalty = -1.0f;
    p.temperature_inc = 0.2f;
    p.entropy_thold = 2.4f;
    p.logprob_thold = -1.0f;
    p.no_speech_thold = 0.6f;
    p.greedy.best_of = 1;
    p.beam_search.beam_size = -1;
    p.beam_search.patience = -1.0f;
    p.new_segment_callback = nullptr;
    p.new_segment_callback_user_data = nullptr;
    p.progress_callback = nullptr;
    p.progress_callback_user_data = nullptr;
    p.encoder_begin_callback = nullptr;
    p.encoder_begin_callback_user_data = nullptr;
    p.abort_callback = nullptr;
    p.abort_callback_user_data = nullptr;
    p.logits_filter_callback = nullptr;
    p.logits_filter_callback_user_data = nullptr;
    p.grammar_rules = nullptr;
    p.n_grammar_rules = 0;
    p.i_start_rule = 0;
    p.grammar_penalty = 100.0f;
    p.vad = false;
    p.vad_model_path = nullptr;
    p.vad_params = whisper_vad_default_params();
    return p;
}

void silence_whisper_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        whisper_log_set(discard_log, nullptr);
        ggml_log_set(discard_log, nullptr);
    });
}

}  // namespace quillora::local_stt

// The engine on the real whisper.cpp library, with generated model files.

#include "local_stt/engine.h"
#include "local_stt/whisper_cpp.h"
#include "local_stt/whisper_test_model.h"
#include "settings/settings.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

namespace quillora::local_stt {
namespace {

using test::Weights;

// The exact text the engine gives when whisper.cpp builds no context from a file; tests compare it
// whole.
constexpr const char* load_failed =
    "Could not load the speech model (Failed to create a new whisper context.). Try downloading it again in Settings.";

class RealWhisperTest : public ::testing::Test {
protected:
    // Logs are silenced before any load, so the stderr captures below see only the engine's own
    // output. Each test starts with id "test" present as ggml-test.bin in a fresh models
    // directory.
    RealWhisperTest() {
        silence_whisper_logs();
        engine->set_models_dir(dir);
        std::filesystem::create_directories(dir);
        test::write_whisper_model(dir / "ggml-test.bin", test::tiny_model_dims(), Weights::none);
    }
    // Turns a thrown exception into its text so a mismatch prints the message. A call that throws
    // nothing yields a marker that no expected message equals.
    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }

    test::TempDir tmp;
    std::filesystem::path dir = tmp.path() / "models";
    // One thread: a pass on a tiny model is all synchronisation otherwise,
    // which a busy machine slows down a lot.
    std::shared_ptr<LocalStt> engine = std::make_shared<LocalStt>(whisper_cpp_backend(), [] { return 16.0; }, 1);
};

TEST_F(RealWhisperTest, EmptyModelRunsPassesWithoutOutputOrError) {
    ::testing::internal::CaptureStderr();
    // No samples, a blank language and prompt words must all still finish without text on a
    // weightless model.
    EXPECT_EQ(engine->run_whisper("test", {}, "en", {"Piano"}, true), "");
    EXPECT_EQ(engine->run_whisper("test", std::vector<float>(48'000, 0.01f), "", {}, false), "");
    settings::Settings s;
    s.stt_language = "pt_BR";
    s.dictionary = {{"Quillora", "", ""}};
    // local_transcribe takes language and dictionary from settings, here a region-tagged language
    // code.
    EXPECT_EQ(engine->local_transcribe("test", std::vector<float>(16'000), s), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "whisper.cpp and ggml logs are discarded";
    // Every call named "test", so the cache ends holding that model.
    EXPECT_EQ(engine->cached_model_id(), "test");
}

TEST_F(RealWhisperTest, SegmentTextsComeBackFromTheLibrary) {
    test::write_whisper_model(dir / "ggml-talks.bin", test::tiny_model_dims(), Weights::fixed_text);
    // Zero and 64,000 samples, each in fast and full mode, must all give the model's fixed text;
    // the streamed suffix names the failing case.
    for (const std::size_t n : {std::size_t{0}, std::size_t{64'000}})
        for (const bool fast : {true, false})
            EXPECT_EQ(engine->run_whisper("talks", std::vector<float>(n, 0.01f), "en", {}, fast),
                      test::fixed_model_text)
                << n << (fast ? " fast" : " full");
}

TEST_F(RealWhisperTest, StopIsAskedBetweenTheStepsOfAPass) {
    test::write_whisper_model(dir / "ggml-talks.bin", test::tiny_model_dims(), Weights::fixed_text);
    // Uses the backend directly, without the engine, so each call of stop can be counted.
    auto model = whisper_cpp_backend()->load((dir / "ggml-talks.bin").string());
    ASSERT_NE(model, nullptr);
    WhisperState* state = model->state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(model->state(), state) << "one state per model";
    DecodeParams params;
    params.n_threads = 1;
    params.language = "en";
    const std::vector<float> samples(32'000, 0.01f);

    struct Case {
        int stop_from;  // the first call that answers true; 0: never
        bool fails;
    };
    // Before the encoder (ends without an error), after it, in the decoder.
    for (const Case c : {Case{1, false}, Case{2, true}, Case{4, true}}) {
        int calls = 0;
        const int result = state->full(params, samples, [&] { return ++calls >= c.stop_from; });
        EXPECT_EQ(calls, c.stop_from) << c.stop_from;
        EXPECT_EQ(result != 0, c.fails) << c.stop_from;
        EXPECT_EQ(state->n_segments(), 0) << c.stop_from;
    }
    // The same state then runs a whole pass.
    int calls = 0;
    // A stop that never answers true only counts calls. More than four shows it is asked
    // throughout a whole pass on the state reused after the stopped passes.
    ASSERT_EQ(state->full(params, samples, [&] { return ++calls < 0; }), 0);
    EXPECT_GT(calls, 4);
    ASSERT_EQ(state->n_segments(), 1);
    EXPECT_STREQ(state->segment_text(0), test::fixed_model_text);
}

TEST_F(RealWhisperTest, FilesThatAreNoModelGiveTheLoadText) {
    // Plain text under a model's file name in the models directory.
    std::ofstream(dir / "ggml-junk.bin") << "this is not a model";
    EXPECT_EQ(error_of([&] { engine->model_cache_get("junk"); }), load_failed);

    // A model cut short inside its tensors.
    test::write_whisper_model(tmp.path() / "full.bin", test::tiny_model_dims(), Weights::random);
    std::filesystem::copy_file(tmp.path() / "full.bin", dir / "ggml-cut.bin");
    // Half of a valid model with random weights, so the file ends partway through its tensors.
    std::filesystem::resize_file(dir / "ggml-cut.bin", std::filesystem::file_size(tmp.path() / "full.bin") / 2);
    EXPECT_EQ(error_of([&] { engine->run_whisper("cut", {}, "en", {}, true); }), load_failed);
    // A failed load leaves nothing cached.
    EXPECT_EQ(engine->cached_model_id(), std::nullopt);
}

TEST_F(RealWhisperTest, BrokenSmallFallsBackToBaseCachedAsSmall) {
    // A base model of the real size with all-zero weights (sparse on disk),
    // and a small model of the right size that is all zeros.
    test::write_whisper_model(dir / "ggml-base.bin", test::base_model_dims(), Weights::zeros);
    // The fallback target must count as present even with zero weights.
    ASSERT_TRUE(engine->model_file_present("base"));
    std::ofstream(dir / "ggml-small.bin").close();
    // An empty file grown to this size holds only zero bytes.
    std::filesystem::resize_file(dir / "ggml-small.bin", 419'400'000);

    ::testing::internal::CaptureStderr();
    auto model = engine->model_cache_get("small");
    // The second call finds the cache, so the fallback message appears only once in stderr.
    auto again = engine->model_cache_get("small");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[local_stt] small failed to load (" + std::string(load_failed) + "); using base\n");
    EXPECT_EQ(model, again);
    // The cache keeps the requested id although the base model was loaded in its place.
    EXPECT_EQ(engine->cached_model_id(), "small");
    EXPECT_NE(model->state(), nullptr);
}

TEST_F(RealWhisperTest, ConcurrentPassesShareOneModel) {
    std::vector<std::thread> threads;
    std::vector<std::string> texts(3, "unset");
    // Three threads run passes at once on the one cached model. Each slot starts as "unset", so a
    // thread that wrote nothing fails the check.
    for (std::size_t i = 0; i < texts.size(); ++i)
        threads.emplace_back([&, i] { texts[i] = engine->local_transcribe("test", std::vector<float>(20'000), {}); });
    for (auto& t : threads) t.join();
    EXPECT_THAT(texts, ::testing::Each(""));
}

TEST_F(RealWhisperTest, PreloadFillsTheCacheAndExitReleasesIt) {
    // Loads without running a pass, so the cache is filled ahead of any transcription.
    engine->preload_model("test");
    EXPECT_EQ(engine->cached_model_id(), "test");
    engine->release_model();
    EXPECT_EQ(engine->cached_model_id(), std::nullopt);
}

TEST(WhisperParams, EveryDecodingFieldIsSet) {
    DecodeParams d;
    d.n_threads = 6;
    d.audio_ctx = 311;
    d.language = "en";
    d.initial_prompt = "Piano, Quillora";
    // Pins each field that full_params produces, so any change to a decoding setting shows here.
    const whisper_full_params p = full_params(d);
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.greedy.best_of, 1);
    EXPECT_EQ(p.n_threads, 6);
    EXPECT_EQ(p.n_max_text_ctx, 16384);
    EXPECT_EQ(p.offset_ms, 0);
    EXPECT_EQ(p.duration_ms, 0);
    EXPECT_FALSE(p.translate);
    EXPECT_TRUE(p.no_context);
    EXPECT_FALSE(p.no_timestamps);
    EXPECT_FALSE(p.single_segment);
    EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
    EXPECT_FALSE(p.token_timestamps);
    EXPECT_FLOAT_EQ(p.thold_pt, 0.01f);
    EXPECT_FLOAT_EQ(p.thold_ptsum, 0.01f);
    EXPECT_EQ(p.max_len, 0);
    EXPECT_FALSE(p.split_on_word);
    EXPECT_EQ(p.max_tokens, 0);
    EXPECT_FALSE(p.debug_mode);
    EXPECT_FALSE(p.tdrz_enable);
    EXPECT_EQ(p.audio_ctx, 311);
    EXPECT_EQ(p.suppress_regex, nullptr);
    EXPECT_STREQ(p.initial_prompt, "Piano, Quillora");
    EXPECT_FALSE(p.carry_initial_prompt);
    EXPECT_EQ(p.prompt_tokens, nullptr);
    EXPECT_EQ(p.prompt_n_tokens, 0);
    EXPECT_STREQ(p.language, "en");
    EXPECT_FALSE(p.detect_language);
    EXPECT_TRUE(p.suppress_blank);
    EXPECT_FALSE(p.suppress_nst);
    EXPECT_FLOAT_EQ(p.temperature, 0.0f);
    EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
    EXPECT_FLOAT_EQ(p.max_initial_ts, 1.0f);
    EXPECT_FLOAT_EQ(p.length_penalty, -1.0f);
    EXPECT_FLOAT_EQ(p.entropy_thold, 2.4f);
    EXPECT_FLOAT_EQ(p.logprob_thold, -1.0f);
    EXPECT_FLOAT_EQ(p.no_speech_thold, 0.6f);
    EXPECT_EQ(p.beam_search.beam_size, -1);
    EXPECT_FLOAT_EQ(p.beam_search.patience, -1.0f);
    EXPECT_EQ(p.new_segment_callback, nullptr);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.encoder_begin_callback, nullptr);
    EXPECT_EQ(p.abort_callback, nullptr);
    EXPECT_EQ(p.logits_filter_callback, nullptr);
    EXPECT_EQ(p.grammar_rules, nullptr);
    EXPECT_EQ(p.n_grammar_rules, 0u);
    EXPECT_FLOAT_EQ(p.grammar_penalty, 100.0f);
    EXPECT_FALSE(p.vad);
    EXPECT_EQ(p.vad_model_path, nullptr);

    d.initial_prompt.reset();
    // With no initial prompt the pointer is null rather than an empty string.
    EXPECT_EQ(full_params(d).initial_prompt, nullptr);

    // context_params must keep whisper.cpp off the GPU, with flash attention on and DTW timestamps
    // off.
    const whisper_context_params c = context_params();
    EXPECT_FALSE(c.use_gpu);
    EXPECT_TRUE(c.flash_attn);
    EXPECT_EQ(c.gpu_device, 0);
    EXPECT_FALSE(c.dtw_token_timestamps);
    EXPECT_EQ(c.dtw_aheads_preset, WHISPER_AHEADS_NONE);
    EXPECT_EQ(c.dtw_n_top, -1);
    EXPECT_EQ(c.dtw_aheads.n_heads, 0u);
    EXPECT_EQ(c.dtw_aheads.heads, nullptr);
    EXPECT_EQ(c.dtw_mem_size, 134'217'728u);
}

}  // namespace
}  // namespace quillora::local_stt

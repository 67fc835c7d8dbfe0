// The engine's logic against a scripted whisper.cpp: model choice, the cache,
// the pass and its text rules.

#include "fake_whisper.h"
#include "local_stt/engine.h"
#include "local_stt/text.h"
#include "settings/settings.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace quillora::local_stt {
namespace {

using test::FakeSegment;
using test::FakeWhisper;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The whole message expected when the cache is asked for an id with no present file, including ids
// that are not plain names, such as ../base.
constexpr const char* not_downloaded =
    "The on-device speech model isn't downloaded yet. Open Settings \u2192 General \u2192 Manage models and click "
    "Download (one time, free).";
// The whole message expected when a load fails; the part in parentheses is the same text PassTest
// expects after a failed state.
constexpr const char* load_failed =
    "Could not load the speech model (Failed to create a new whisper context.). Try downloading it again in Settings.";

// Returns the exception text, or the marker "(no error)" when f returns, so each outcome is
// checked as one string.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class EngineTest : public ::testing::Test {
protected:
    EngineTest() {
        // The RAM callback counts its calls and reads ram_gb at call time, so a test can change
        // the value later and see whether the engine asks again.
        engine = std::make_shared<LocalStt>(fake, [this] {
            ++ram_queries;
            return ram_gb;
        });
        dir = tmp.path() / "models";
        // The folder exists from the start, but the engine learns of it only in use_dir, which
        // lets tests check the unset case first.
        std::filesystem::create_directories(dir);
    }

    void use_dir() { engine->set_models_dir(dir); }

    // A sparse model file of exactly `bytes` bytes.
    void place(const std::string& id, std::uintmax_t bytes) {
        const auto path = dir / ("ggml-" + id + ".bin");
        std::ofstream(path).close();
        std::filesystem::resize_file(path, bytes);
    }
    // These are exactly the least sizes that count as present: 419,400,000 bytes for small and
    // 127,800,000 for any other id placed this way.
    void place_present(const std::string& id) { place(id, id == "small" ? 419'400'000 : 127'800'000); }

    std::string transcribe(const std::string& text_of_fast_pass, settings::Settings s = {}) {
        // Two scripted passes: the fast pass returns the given text and a second, full pass
        // returns "full text", so the result shows whether the repeated-phrase rule ran the second
        // pass.
        fake->script({{{text_of_fast_pass}}, {{"full text"}}});
        // 32,000 samples are the 2 s of audio that give the fast pass an audio_ctx of 356.
        return engine->local_transcribe("base", std::vector<float>(32'000, 0.1f), s);
    }

    test::TempDir tmp;
    std::filesystem::path dir;
    std::shared_ptr<FakeWhisper> fake = std::make_shared<FakeWhisper>();
    double ram_gb = 16.0;
    std::atomic<int> ram_queries{0};
    std::shared_ptr<LocalStt> engine;
};

// --- presence and choice of model -------------------------------------------

TEST_F(EngineTest, ModelFilePresentFollowsTheLeastSizeAndTheIdCheck) {
    // With no folder set, nothing is present, whatever lies on disk.
    EXPECT_FALSE(engine->model_file_present("base")) << "no folder set";
    use_dir();
    struct Case {
        std::string id;
        std::uintmax_t bytes;
        bool present;
    };
    // Each id has a least size: 419,400,000 bytes for small, 127,800,000 for base, and any
    // non-empty file for other plain ids, so tiny needs just 1 byte.
    const Case cases[] = {
        {"small", 419'399'999, false}, {"small", 419'400'000, true}, {"base", 127'799'999, false},
        {"base", 127'800'000, true},   {"tiny", 0, false},           {"tiny", 1, true},
        {".hidden", 10, false},  // a name that is not a plain id never counts
    };
    for (const Case& c : cases) {
        place(c.id, c.bytes);
        EXPECT_EQ(engine->model_file_present(c.id), c.present) << c.id << " with " << c.bytes << " bytes";
    }
    // A folder with the model file's name does not count, and neither do ids with path parts or an
    // empty id.
    std::filesystem::create_directory(dir / "ggml-folder.bin");
    EXPECT_FALSE(engine->model_file_present("folder"));
    EXPECT_FALSE(engine->model_file_present("../models/ggml-tiny"));
    EXPECT_FALSE(engine->model_file_present(""));
}

TEST_F(EngineTest, ResolveLocalModelTable) {
    use_dir();
    struct Case {
        double ram;
        bool small;
        bool base;
        std::string setting;
        std::string expected;
    };
    // Auto picks small at 7.5 GiB or more, unless only base is present; below 7.5 GiB it picks
    // base. An explicit small is taken even when its file is absent. Any other setting gives base,
    // including "Small" and " auto", which differ from the known values only in case or spacing.
    const Case cases[] = {
        {7.5, false, false, "auto", "small"},  {7.5, false, true, "auto", "base"},
        {7.5, true, true, "auto", "small"},    {7.49, false, false, "auto", "base"},
        {7.49, true, false, "auto", "base"},   {16.0, false, false, "small", "small"},
        {16.0, true, true, "Small", "base"},   {16.0, true, true, "base", "base"},
        {16.0, true, true, "", "base"},        {16.0, true, true, " auto", "base"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir / "ggml-small.bin");
        std::filesystem::remove(dir / "ggml-base.bin");
        if (c.small) place_present("small");
        if (c.base) place_present("base");
        // A fresh engine for each case, since the RAM figure is read once and kept.
        LocalStt fresh(fake, [&] { return c.ram; });
        fresh.set_models_dir(dir);
        EXPECT_EQ(fresh.resolve_local_model(c.setting), c.expected)
            << c.setting << " with " << c.ram << " GiB, small " << c.small << ", base " << c.base;
    }
}

TEST_F(EngineTest, MemoryIsMeasuredOnceAndTheFolderSetOnce) {
    EXPECT_EQ(engine->total_ram_gb(), 16.0);
    ram_gb = 2.0;
    // The first figure is kept: a later change in the callback's answer is not seen, and the
    // callback ran only once.
    EXPECT_EQ(engine->total_ram_gb(), 16.0);
    EXPECT_EQ(ram_queries.load(), 1);

    use_dir();
    // Only the first set_models_dir takes effect; this later call leaves dir in place.
    engine->set_models_dir(tmp.path() / "elsewhere");
    EXPECT_EQ(engine->models_dir(), dir);
}

// --- the model cache ----------------------------------------------------------

TEST_F(EngineTest, CacheLoadsOnceAndReplacesOnAnotherId) {
    use_dir();
    place_present("base");
    place_present("small");
    auto first = engine->model_cache_get("base");
    auto again = engine->model_cache_get("base");
    // The same id returns the same loaded model without a second load.
    EXPECT_EQ(first, again);
    engine->model_cache_get("small");
    EXPECT_EQ(engine->cached_model_id(), "small");
    // Switching to small replaced base as the cached model, and each id was loaded once.
    EXPECT_THAT(fake->loads(), ElementsAre((dir / "ggml-base.bin").string(), (dir / "ggml-small.bin").string()));
}

TEST_F(EngineTest, CacheRefusesWithoutFolderOrFile) {
    EXPECT_EQ(error_of([&] { engine->model_cache_get("base"); }), "local speech models directory not initialized");
    use_dir();
    place_present("base");
    engine->model_cache_get("base");
    EXPECT_EQ(error_of([&] { engine->model_cache_get("small"); }), not_downloaded);
    EXPECT_EQ(error_of([&] { engine->model_cache_get("../base"); }), not_downloaded);
    EXPECT_EQ(engine->cached_model_id(), "base") << "a missing file leaves the cache as it was";
}

TEST_F(EngineTest, SmallThatFailsFallsBackToBaseOnceAndStaysCachedAsSmall) {
    use_dir();
    place_present("base");
    place_present("small");
    fake->fail_load_of("ggml-small.bin");

    ::testing::internal::CaptureStderr();
    // The second call for small does not load again: the base loaded as a fallback stays cached
    // under the id small.
    engine->model_cache_get("small");
    engine->model_cache_get("small");
    const std::string log = ::testing::internal::GetCapturedStderr();

    // The load error is logged once, with the fallback named.
    EXPECT_EQ(log, "[local_stt] small failed to load (" + std::string(load_failed) + "); using base\n");
    EXPECT_EQ(engine->cached_model_id(), "small");
    EXPECT_THAT(fake->loads(), ElementsAre((dir / "ggml-small.bin").string(), (dir / "ggml-base.bin").string()));
}

TEST_F(EngineTest, FailedLoadsAreNotRetriedWithAnythingElse) {
    use_dir();
    place_present("base");
    fake->fail_load_of("ggml-base.bin");
    // base has no fallback: its load error is the answer after one load, and the cache stays
    // empty.
    EXPECT_EQ(error_of([&] { engine->model_cache_get("base"); }), load_failed);
    EXPECT_EQ(fake->loads().size(), 1u);
    EXPECT_EQ(engine->cached_model_id(), std::nullopt);

    // small fails, base fails too: the base error is the answer.
    place_present("small");
    fake->fail_load_of("ggml-small.bin");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(error_of([&] { engine->model_cache_get("small"); }), load_failed);
    ::testing::internal::GetCapturedStderr();
    // Three loads in all: base, then small, then small's base fallback, and each of them failed.
    EXPECT_EQ(fake->loads().size(), 3u);
    EXPECT_EQ(engine->cached_model_id(), std::nullopt);
}

TEST_F(EngineTest, ModelPathThatIsNotUtf8IsRefused) {
    // The byte 0xff never occurs in UTF-8, so this folder name makes the model path invalid and
    // the engine refuses it before any load.
    const auto odd = tmp.path() / "mod\xff";
    std::filesystem::create_directories(odd);
    engine->set_models_dir(odd);
    std::ofstream(odd / "ggml-tiny.bin") << "x";
    EXPECT_EQ(error_of([&] { engine->model_cache_get("tiny"); }), "model path is not valid UTF-8");
    EXPECT_TRUE(fake->loads().empty());
}

TEST_F(EngineTest, DeleteModelDropsTheCachedModelAndRemovesOnlyPlainIds) {
    EXPECT_EQ(error_of([&] { engine->delete_model("base"); }), "local speech models directory not initialized");
    use_dir();
    place_present("base");
    engine->model_cache_get("base");
    engine->delete_model("base");
    EXPECT_EQ(engine->cached_model_id(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "ggml-base.bin"));
    EXPECT_NO_THROW(engine->delete_model("base")) << "nothing there: answered without error";

    // An id that would leave the folder names nothing.
    std::ofstream(tmp.path() / "ggml-x.bin") << "keep";
    EXPECT_NO_THROW(engine->delete_model("../ggml-x"));
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "ggml-x.bin"));

    // A removal that fails answers the system's text; the cache is dropped anyway.
    place("tiny", 1);
    engine->model_cache_get("tiny");
    std::filesystem::remove(dir / "ggml-tiny.bin");
    // A folder in the model file's place makes the removal fail with EISDIR, which is os error 21
    // on Linux.
    std::filesystem::create_directory(dir / "ggml-tiny.bin");
    EXPECT_THAT(error_of([&] { engine->delete_model("tiny"); }), HasSubstr("(os error 21)"));
    EXPECT_EQ(engine->cached_model_id(), std::nullopt);
}

TEST_F(EngineTest, WarmUpPreloadsUnlessTheCloudWillBeUsed) {
    use_dir();
    place_present("small");
    // Warm-up loads on another thread, so this polls for up to 10 s until a model is cached.
    auto wait_for_cache = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!engine->cached_model_id() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return engine->cached_model_id();
    };
    settings::Settings s;  // cloud engine, local_model auto (16 GiB: small)
    // The default settings pick the cloud engine and true says it is usable, so no load starts.
    engine->warm_up_local_model(s, true);
    s.stt_provider = settings::SttProvider::local;
    // With the local engine chosen, the model is loaded even though the flag says the cloud is
    // usable; auto at 16 GiB with small present picks small.
    engine->warm_up_local_model(s, true);
    EXPECT_EQ(wait_for_cache(), "small");
    EXPECT_EQ(fake->loads().size(), 1u) << "the usable cloud started no load";

    // The cloud engine chosen but not usable now: the model is loaded.
    engine->release_model();
    s.stt_provider = settings::SttProvider::sarvam;
    engine->warm_up_local_model(s, false);
    EXPECT_EQ(wait_for_cache(), "small");
    EXPECT_EQ(fake->loads().size(), 2u);
}

TEST_F(EngineTest, PreloadSkipsMissingFilesAndOnlyLogsFailures) {
    use_dir();
    // No file yet, so preload returns without trying a load.
    engine->preload_model("base");
    EXPECT_TRUE(fake->loads().empty());

    place_present("base");
    fake->fail_load_of("ggml-base.bin");
    ::testing::internal::CaptureStderr();
    engine->preload_model("base");
    // A failing preload throws nothing; it only writes this line to stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[local_stt] preload failed: " + std::string(load_failed) + "\n");
}

// --- one pass -----------------------------------------------------------------

class PassTest : public EngineTest {
protected:
    PassTest() {
        use_dir();
        place_present("base");
    }
    std::string run(const std::vector<float>& samples, std::string_view language = "en",
                    std::vector<std::string> words = {}, bool fast = true) {
        return engine->run_whisper("base", samples, language, words, fast);
    }
};

TEST_F(PassTest, ShortInputIsPaddedWithSilence) {
    struct Case {
        std::size_t in, out;
    };
    // Input shorter than 17,600 samples is padded with zeros up to that length; longer input
    // passes unchanged, as the 20,000 case shows.
    for (const Case c : {Case{0, 17'600}, Case{17'599, 17'600}, Case{17'600, 17'600}, Case{20'000, 20'000}}) {
        run(std::vector<float>(c.in, 0.5f));
        const std::vector<float> samples = fake->passes().back().samples;
        ASSERT_EQ(samples.size(), c.out) << c.in;
        // Counting values shows the input kept intact and every added sample silent (0.0).
        EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.5f), static_cast<std::ptrdiff_t>(c.in));
        EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.0f), static_cast<std::ptrdiff_t>(c.out - c.in));
    }
}

TEST_F(PassTest, FastPassLimitsTheAudioContext) {
    struct Case {
        std::size_t samples;
        bool fast;
        int audio_ctx;
    };
    // The expected values fit ceil(samples / 320) + 256, capped at 1,500. Empty input padded to
    // 17,600 samples gives 55 + 256 = 311, 397,760 gives 1,243 + 256 = 1,499, and one more sample
    // rounds up to 1,500. A full pass leaves audio_ctx at 0.
    for (const Case c : {Case{0, true, 311}, Case{17'600, true, 311}, Case{397'760, true, 1'499},
                         Case{397'761, true, 1'500}, Case{960'000, true, 1'500}, Case{17'600, false, 0}}) {
        run(std::vector<float>(c.samples), "en", {}, c.fast);
        EXPECT_EQ(fake->passes().back().params.audio_ctx, c.audio_ctx) << c.samples << (c.fast ? " fast" : " full");
    }
}

TEST_F(PassTest, ThreadsFollowTheProcessorsUpToEightLeavingBusyOnesAlone) {
    struct Case {
        unsigned processors, busy;
        int threads;
    };
    // Threads are processors minus busy, clamped to 1 through 8: 8 with 4 busy gives 4, 64 with 60
    // busy gives 4, and 16 with 4 busy gives 12, cut to 8. An unknown processor count of 0 gives
    // 4, whatever the busy figure.
    const Case cases[] = {
        {0, 0, 4}, {1, 0, 1}, {6, 0, 6}, {8, 0, 8}, {64, 0, 8},  // an idle machine
        {8, 4, 4}, {8, 7, 1}, {8, 8, 1}, {8, 30, 1}, {64, 60, 4}, {16, 4, 8},
        {0, 3, 4},  // nothing known to share out
    };
    for (const Case c : cases) {
        std::atomic<int> asked{0};
        // The busy callback counts its calls, and the check below expects exactly one call per
        // pass.
        LocalStt machine(fake, [] { return 16.0; }, c.processors, [&] {
            ++asked;
            return c.busy;
        });
        machine.set_models_dir(dir);
        machine.run_whisper("base", {}, "en", {}, true);
        EXPECT_EQ(fake->passes().back().params.n_threads, c.threads) << c.processors << " busy " << c.busy;
        EXPECT_EQ(asked, 1) << "asked right before the pass";
    }
}

TEST_F(PassTest, LanguageAndPromptRules) {
    struct Case {
        std::string setting, language;
    };
    // The setting is trimmed (no-break spaces too), lowercased and cut at the first - or _. Empty,
    // auto, multi and unknown become auto. Other words pass as they are, and -en leaves an empty
    // code.
    const Case languages[] = {{"EN-us", "en"},      {"pt_BR", "pt"},       {" Auto ", "auto"}, {"", "auto"},
                              {"multi", "auto"},     {"unknown", "auto"},   {"english", "english"},
                              {"-en", ""},           {"\u00a0FR\u00a0", "fr"}};
    for (const Case& c : languages) {
        run({}, c.setting);
        EXPECT_EQ(fake->passes().back().params.language, c.language) << "'" << c.setting << "'";
    }

    struct PromptCase {
        std::vector<std::string> words;
        std::optional<std::string> prompt;
    };
    // Dictionary words are trimmed, blank ones are dropped and the rest are joined with ", "; with
    // none left there is no prompt at all.
    const PromptCase prompts[] = {{{" Piano ", ""}, "Piano"},
                                  {{"", "  "}, std::nullopt},
                                  {{}, std::nullopt},
                                  {{"Quillora", "Zoë"}, "Quillora, Zo\u00eb"}};
    for (const PromptCase& c : prompts) {
        run({}, "en", c.words);
        EXPECT_EQ(fake->passes().back().params.initial_prompt, c.prompt);
    }
}

TEST_F(PassTest, NulInLanguageOrPromptFailsThePass) {
    EXPECT_THAT(error_of([&] { run({}, std::string("en\0fr", 5)); }), HasSubstr("NUL"));
    EXPECT_THAT(error_of([&] { run({}, "en", {std::string("Pia\0no", 6)}); }), HasSubstr("NUL"));
    // Both calls fail before whisper sees a pass.
    EXPECT_TRUE(fake->passes().empty());
}

TEST_F(PassTest, SegmentsAreFilteredAndJoined) {
    // Segments whose second value is above 0.6 are dropped, while 0.6 itself stays. Blank segments
    // and those that are only a bracketed tag are dropped too; a tag with other text, or an
    // unclosed one, stays. Kept texts are trimmed and joined with single spaces, and the byte
    // after caf, which is not valid UTF-8, becomes U+FFFD.
    fake->script({{
        {"Hello", 0.6f},
        {"dropped", 0.61f},
        {" (music) ", 0.0f},
        {"[BLANK_AUDIO]", 0.0f},
        {"(laughs) hello", 0.0f},
        {"   ", 0.0f},
        {" caf\xC3 ", 0.1f},
        {"(not closed", 0.0f},
    }});
    EXPECT_EQ(run({}), "Hello (laughs) hello caf\uFFFD (not closed");
}

TEST_F(PassTest, EngineFailuresHaveTheirTexts) {
    // A segment without text makes the pass fail with this message.
    fake->script({{{std::nullopt, 0.0f}}});
    EXPECT_EQ(error_of([&] { run({}); }), "Whisper returned a null pointer.");

    struct Case {
        int code;
        std::string text;
    };
    // Codes -1, 7 and 8 have their own texts; any other code gets the generic text with the number
    // appended.
    const Case cases[] = {
        {-1, "speech recognition failed: Failed to calculate the spectrogram for some reason."},
        {7, "speech recognition failed: Failed to run the encoder."},
        {8, "speech recognition failed: Failed to run the decoder."},
        {3, "speech recognition failed: Generic whisper error. Varies depending on the function. Error code: 3"},
    };
    for (const Case& c : cases) {
        fake->set_result(c.code);
        EXPECT_EQ(error_of([&] { run({}); }), c.text);
    }
    fake->fail_state();
    EXPECT_EQ(error_of([&] { run({}); }), "speech model error: Failed to create a new whisper context.");
}

TEST_F(PassTest, PassesRunOneAtATimeInTheModelsOneState) {
    fake->set_pass_time(std::chrono::milliseconds(20));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { run({}); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake->passes().size(), 4u);
    // Four threads share one model, yet the fake never saw two passes at once, and only one state
    // was made.
    EXPECT_EQ(fake->max_parallel_passes(), 1);
    EXPECT_EQ(fake->states_made(), 1);

    // Another model brings its own state.
    place_present("small");
    engine->run_whisper("small", {}, "en", {}, true);
    run({});
    // small makes a second state; base then needs a third, since switching to small replaced the
    // cached base and its state.
    EXPECT_EQ(fake->states_made(), 3);
}

TEST_F(PassTest, AStateThatCouldNotBeMadeIsTriedAgain) {
    fake->fail_state();
    EXPECT_EQ(error_of([&] { run({}); }), "speech model error: Failed to create a new whisper context.");
    EXPECT_TRUE(fake->passes().empty());
}

TEST_F(PassTest, CancelledPassesEndAtTheirNextStepOrBeforeTheyStart) {
    // Cancelled before its turn: no pass at all.
    common::CancelToken early;
    early.cancel();
    EXPECT_THROW(engine->run_whisper("base", {}, "en", {}, true, early), PassCancelled);
    EXPECT_TRUE(fake->passes().empty());

    // One pass runs (until let go); two wait behind it with a token that is
    // then cancelled, a third with its own.
    fake->hold();
    common::CancelToken abandoned;
    std::string first, kept;
    std::vector<std::string> outcomes(2);
    std::thread running([&] { first = error_of([&] { engine->run_whisper("base", {}, "en", {}, true, abandoned); }); });
    // Waits until the held pass has started, so the threads below queue behind it.
    fake->wait_for_passes(1);
    std::vector<std::thread> queued;
    for (std::string& outcome : outcomes)
        queued.emplace_back([&] {
            try {
                engine->run_whisper("base", {}, "en", {}, true, abandoned);
                outcome = "ran";
            } catch (const PassCancelled& e) {
                outcome = e.what();
            }
        });
    // Scripted so that the uncancelled pass, which runs after the held one, returns "kept".
    fake->script({{{"kept"}}});
    std::thread other([&] { kept = engine->run_whisper("base", {}, "en", {}, true); });

    abandoned.cancel();  // the running pass stops at its next step, though it is held
    running.join();
    fake->let_go();
    for (auto& t : queued) t.join();
    other.join();
    EXPECT_EQ(first, "speech recognition cancelled");
    EXPECT_THAT(outcomes, ::testing::Each("speech recognition cancelled"));
    EXPECT_EQ(kept, "kept");
    // Only the running pass was stopped partway; the queued ones ended before reaching whisper.
    EXPECT_EQ(fake->stopped_passes(), 1);
    EXPECT_EQ(fake->passes().size(), 2u) << "the queued cancelled passes never reached whisper";
}

TEST_F(PassTest, CancellingEndsTheFullPassToo) {
    common::CancelToken cancel;
    fake->script({{{"go to the shop go to the shop"}}, {{"full"}}});
    fake->hold();
    std::string outcome;
    std::thread t([&] {
        // local_transcribe runs the fast pass and then, since its text repeats a four-word phrase,
        // a full pass.
        outcome = error_of([&] { engine->local_transcribe("base", std::vector<float>(32'000), {}, cancel); });
    });
    fake->wait_for_passes(1);
    ::testing::internal::CaptureStderr();
    fake->let_go_current();  // the fast pass repeats itself ...
    fake->wait_for_passes(2);
    cancel.cancel();  // ... and the full pass is cancelled
    t.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, "speech recognition cancelled");
    // The full pass is the one stopped, and the caller gets the cancellation text.
    EXPECT_EQ(fake->stopped_passes(), 1);
}

// --- the repeated-phrase rule -------------------------------------------------

TEST(NormalizedWords, SplitTrimAndLowerCase) {
    // Words are split on whitespace, lose the punctuation around them and are lowercased.
    EXPECT_THAT(normalized_words("Hello, hello"), ElementsAre("hello", "hello"));
    EXPECT_THAT(normalized_words("don't -- stop!"), ElementsAre("don't", "stop"));
    // Unicode counts too: É becomes é, the ideographic space U+3000 and the tab both split words,
    // and quotes are stripped.
    EXPECT_THAT(normalized_words("  \u00c9COLE\u3000\"\u00fcber\"\tA1 "), ElementsAre("\u00e9cole", "\u00fcber", "a1"));
    // A text of punctuation alone has no words.
    EXPECT_THAT(normalized_words("... \u2014 !"), ElementsAre());
}

TEST_F(PassTest, RepeatedPhraseTriggersAFullPass) {
    struct Case {
        std::string fast_text;
        bool full;
    };
    // A phrase of three or more words said twice runs the full pass; a repeat of two words does
    // not, and texts of five words or fewer are never tested.
    const Case cases[] = {
        {"go to the shop go to the shop", true},           // 4 words twice
        {"Hello, hello world hello, hello world", true},   // punctuation and case do not count
        {"don't -- stop me don't stop me", true},          // "--" is no word
        {"yes yes yes yes yes", false},                    // 5 words are never tested
        {"Yes, yes. Yes!", false},                         // 3 words
        {"I think I think that is fine", false},           // only 2 words repeat
        {"one two three four five six seven eight", false},
    };
    for (const Case& c : cases) {
        // A fresh fake and engine for each case, so pass counts and the cache start empty; the
        // base file placed by PassTest is still on disk.
        fake = std::make_shared<FakeWhisper>();
        engine = std::make_shared<LocalStt>(fake, [] { return 16.0; });
        use_dir();
        ::testing::internal::CaptureStderr();
        const std::string text = transcribe(c.fast_text);
        const std::string log = ::testing::internal::GetCapturedStderr();
        const auto passes = fake->passes();
        if (c.full) {
            EXPECT_EQ(text, "full text") << c.fast_text;
            ASSERT_EQ(passes.size(), 2u) << c.fast_text;
            EXPECT_EQ(passes[0].params.audio_ctx, 356) << "2 s of audio";
            EXPECT_EQ(passes[1].params.audio_ctx, 0) << "the model's own audio context";
            EXPECT_EQ(log, "[local_stt] repeated words in the fast pass; transcribing again at full size\n");
        } else {
            EXPECT_EQ(text, c.fast_text);
            EXPECT_EQ(passes.size(), 1u) << c.fast_text;
            EXPECT_EQ(log, "");
        }
    }
}

TEST_F(PassTest, TranscribeUsesTheSettingsLanguageAndDictionary) {
    settings::Settings s;
    s.stt_language = "hi-IN";
    // Each entry's first field is a prompt word; blank ones are dropped.
    s.dictionary = {{" Piano ", "", ""}, {"", "", ""}, {"Quillora", "", ""}};
    transcribe("fine", s);
    const auto pass = fake->passes().at(0);
    // hi-IN is cut to hi by the same language rule the pass uses.
    EXPECT_EQ(pass.params.language, "hi");
    EXPECT_EQ(pass.params.initial_prompt, "Piano, Quillora");
}

}  // namespace
}  // namespace quillora::local_stt

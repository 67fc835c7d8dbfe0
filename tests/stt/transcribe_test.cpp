/*
 * Checks how transcribe_audio chooses between the cloud transcribe route and the on-device engine,
 * and which text or error each path gives back. The fixture wires a FakeBackend HTTP server,
 * Accounts, a usage cache and a LocalStt driven by FakeWhisper into Engines, with a clock the
 * tests can move. Each test signs in, scripts the backend's answers and may place a sparse model
 * file. It then checks the returned text or the thrown message, how many requests the backend saw
 * and how many decode passes ran. A last table test checks cloud_engine_chosen and cloud_in_use
 * directly, with no server.
 */
#include "stt/transcribe.h"

#include "auth/accounts.h"
#include "common/error.h"
#include "common/json.h"
#include "common/runtime.h"
#include "local_stt/engine.h"
#include "support/fake_backend/fake_backend.h"
#include "support/test_support.h"
#include "usage/usage.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quillora::stt {
namespace {

using test::FakeBackend;
using test::ScriptedAnswer;
using test::answer;

// Route key in the form FakeBackend logs and scripts it: the method, one space, then the path.
constexpr const char* route = "POST /functions/v1/transcribe";
// Exact message expected when the backend reports the limit and no on-device model is present.
constexpr const char* limit_text =
    "Quillora Ultra limit reached for now. Download an on-device model in Models to keep dictating.";
// Exact message expected whenever the device engine is needed but its model file is absent.
constexpr const char* model_missing_text =
    "The on-device speech model isn't downloaded yet. Open Settings \u2192 General \u2192 Manage models and click "
    "Download (one time, free).";
// Fixed time in milliseconds for the engines' clock. Accounts gets it divided by 1000 as seconds,
// and session expiry and usage available_at are set relative to it.
constexpr std::uint64_t now = 1'800'000'000'000;

// An on-device engine that hears "on device" in everything and counts passes.
class FakeWhisper : public local_stt::WhisperBackend {
public:
    // Shared by every State this backend creates, so a test can tell whether, and how often, the
    // device engine decoded.
    std::atomic<int> passes{0};

    // The path is ignored, so whatever file name the engine resolves loads. Each Model gets a
    // State that counts into the same passes counter.
    std::shared_ptr<local_stt::WhisperModel> load(const std::string&) override {
        return std::make_shared<Model>(passes);
    }

private:
    struct State : local_stt::WhisperState {
        explicit State(std::atomic<int>& p) : passes(p) {}
        // Every decode succeeds with 0 and only counts the pass; the audio, params and abort
        // callback are ignored.
        int full(const local_stt::DecodeParams&, const std::vector<float>&, const std::function<bool()>&) override {
            ++passes;
            return 0;
        }
        int n_segments() override { return 1; }
        // The tests expect "on device" back without this leading space.
        const char* segment_text(int) override { return " on device"; }
        float segment_no_speech_prob(int) override { return 0.0f; }
        // A reference to FakeWhisper::passes, so a State must not outlive the FakeWhisper that
        // created it.
        std::atomic<int>& passes;
    };
    struct Model : local_stt::WhisperModel {
        explicit Model(std::atomic<int>& p) : state_(p) {}
        local_stt::WhisperState* state() override { return &state_; }
        State state_;
    };
};

// A usage status with the window spent (used equals limit) and available false, with available_at
// copied in. It is placed as the "usage" member of a 429 limit_reached body.
std::string limited_usage(std::uint64_t available_at) {
    return R"({"window_used_secs":10800,"window_limit_secs":10800,"period_used_secs":20000,)"
           R"("period_limit_secs":90000,"available":false,"available_at":)" +
           std::to_string(available_at) + "}";
}

// Binds a TCP socket on loopback to port 0 so the kernel picks a free port, reads the port back
// and closes the socket without listening, so connecting to that port is refused.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class TranscribeAudio : public ::testing::Test {
protected:
    // An empty base_url means the fake backend. The offline subclass passes a closed port instead.
    explicit TranscribeAudio(std::string base_url = "")
        : accounts({base_url.empty() ? fake.base_url() : base_url, FakeBackend::publishable_key},
                   [] { return now / 1000; }) {
        local->set_models_dir(models.path());
        // The cloud provider is the chosen one (cloud_engine_chosen is true only for sarvam with a
        // backend), with "base" as the device model.
        settings.stt_provider = settings::SttProvider::sarvam;
        settings.stt_language = "hi";
        settings.local_model = "base";
    }

    void sign_in() {
        // The fake issues tokens directly, with no HTTP and no password check, and the session is
        // loaded with an expiry one hour after now, so transcribe has a bearer token the fake
        // accepts.
        fake.add_user({"user-1", "a@example.com", "secret1", "", ""});
        const common::JsonValue tokens = common::parse_json(fake.issue_tokens("a@example.com"));
        accounts.store.load(auth::Session{tokens.find("access_token")->as_string(),
                                          tokens.find("refresh_token")->as_string(), now / 1000 + 3600, {}});
    }

    // A sparse file as long as a complete "base" download.
    void install_base_model() {
        // One zero byte is written, and resize_file then extends the file to its full length
        // without writing the rest.
        std::ofstream(models.path() / "ggml-base.bin").put('\0');
        std::filesystem::resize_file(models.path() / "ggml-base.bin", 127'800'000);
    }

    // Built anew on each call. The clock lambda reads clock_ms through this, so a change between
    // calls takes effect.
    Engines engines() { return Engines{runtime, accounts, cache, *local, [this] { return clock_ms; }}; }

    // The same constant clip every time. Neither the fake backend nor FakeWhisper looks at its
    // samples.
    std::string transcribe() { return transcribe_audio(std::vector<float>(1600, 0.1f), http, settings, engines()); }

    // The failure's text; "" when the call answered.
    std::string failure_of_transcribe(bool* limit = nullptr) {
        try {
            transcribe();
        } catch (const common::LimitReached& e) {
            if (limit) *limit = true;
            return e.what();
        } catch (const std::exception& e) {
            if (limit) *limit = false;
            return e.what();
        }
        // The transcript is discarded; only the absence of an exception is reported.
        return "";
    }

    FakeBackend fake;
    test::TempDir models;
    common::HttpClient http;
    common::Runtime runtime{2, 2};
    auth::Accounts accounts;
    usage::UsageCache cache;
    std::shared_ptr<FakeWhisper> whisper = std::make_shared<FakeWhisper>();
    // LocalStt loads models through the fake, so no real model is read. The fixture keeps its own
    // pointer to read passes.
    std::shared_ptr<local_stt::LocalStt> local = std::make_shared<local_stt::LocalStt>(whisper, [] { return 16.0; });
    settings::Settings settings;
    std::uint64_t clock_ms = now;
};

// Leading no-break space, spaces and the trailing newline are all stripped. One cloud request is
// made and no decode pass runs.
TEST_F(TranscribeAudio, CloudTranscriptIsTrimmed) {
    sign_in();
    fake.set_transcript(" \u00a0Hello there \n");
    EXPECT_EQ(transcribe(), "Hello there");
    ASSERT_EQ(fake.count(route), 1u);
    EXPECT_EQ(whisper->passes, 0);
}

// The backend reports the limit: its usage is stored, the same audio goes to
// the device when the model is there, and later calls do not ask the cloud
// again until the usage allows it.
TEST_F(TranscribeAudio, LimitReachedFallsBackToTheDeviceModel) {
    sign_in();
    install_base_model();
    // Only one scripted answer is queued. A later call that reached the backend would get the
    // normal transcript, so a count that stays at 1 shows the later calls never asked.
    fake.script(route, answer(429, R"({"error":"limit_reached","usage":)" + limited_usage(now + 60'000) + "}"));

    EXPECT_EQ(transcribe(), "on device");
    EXPECT_EQ(fake.count(route), 1u);
    ASSERT_TRUE(cache.snapshot().has_value());
    EXPECT_EQ(cache.snapshot()->available_at, now + 60'000);

    // The cached usage says unavailable until now + 60,000 ms, so this call goes to the device
    // without a request.
    EXPECT_EQ(transcribe(), "on device");
    EXPECT_EQ(fake.count(route), 1u);
    EXPECT_EQ(whisper->passes, 2);

    clock_ms = now + 60'000;  // the time the backend named has come
    fake.set_transcript("back in the cloud");
    EXPECT_EQ(transcribe(), "back in the cloud");
    EXPECT_EQ(fake.count(route), 2u);
}

TEST_F(TranscribeAudio, LimitReachedWithoutModelFails) {
    sign_in();
    fake.script(route, answer(429, R"({"error":"limit_reached","usage":)" + limited_usage(now + 60'000) + "}"));

    bool limit = false;
    // The first call reaches the backend and gets the 429.
    EXPECT_EQ(failure_of_transcribe(&limit), limit_text);
    EXPECT_TRUE(limit);
    EXPECT_EQ(fake.count(route), 1u);

    limit = false;
    EXPECT_EQ(failure_of_transcribe(&limit), limit_text);
    EXPECT_TRUE(limit);
    EXPECT_EQ(fake.count(route), 1u);  // decided from the stored usage alone
    EXPECT_EQ(whisper->passes, 0);
}

// Only the limit falls back; every other failure is the answer, model or not.
TEST_F(TranscribeAudio, OtherFailuresDoNotFallBack) {
    // The model is installed first to show that it rescues none of these failures. With no
    // session, the call fails before any request is sent.
    install_base_model();
    EXPECT_EQ(failure_of_transcribe(), "Sign in to use Quillora Ultra.");
    EXPECT_EQ(fake.count(route), 0u);

    sign_in();
    // The "message" of an error body is surfaced as the failure text.
    fake.script(route, answer(500, R"({"message":"Audio file is too long."})"));
    EXPECT_EQ(failure_of_transcribe(), "Audio file is too long.");
    // Status 200 with a body that is not JSON.
    fake.script(route, answer(200, "not json"));
    EXPECT_EQ(failure_of_transcribe(), "Quillora Ultra sent an answer that can't be read.");
    EXPECT_EQ(whisper->passes, 0);
}

class TranscribeAudioOffline : public TranscribeAudio {
protected:
    // Accounts points at a port with nothing listening, so every request is refused.
    TranscribeAudioOffline() : TranscribeAudio("http://127.0.0.1:" + std::to_string(closed_port())) {}
};

TEST_F(TranscribeAudioOffline, RefusedConnectionIsReported) {
    install_base_model();
    // The tokens are unknown to any server. Only their presence matters, so the call gets as far
    // as connecting.
    accounts.store.load(auth::Session{"at-1", "rt-1", now / 1000 + 3600, {}});
    EXPECT_EQ(failure_of_transcribe(), "Can't reach Quillora Ultra. Check your internet connection.");
    EXPECT_EQ(whisper->passes, 0);
}

TEST_F(TranscribeAudio, DeviceEngineWhenChosen) {
    sign_in();
    settings.stt_provider = settings::SttProvider::local;
    EXPECT_EQ(failure_of_transcribe(), model_missing_text);
    install_base_model();
    EXPECT_EQ(transcribe(), "on device");
    EXPECT_EQ(fake.requests().size(), 0u);
}

// A build without backend settings can never sign in, so the cloud engine (the
// default setting) counts as not chosen: the device answers, or fails with its
// own text, whatever the session and the usage say. The setting is kept, and
// the same settings with the backend go to the cloud again.
TEST_F(TranscribeAudio, WithoutBackendSettingsTheDeviceTakesTheCloudsPlace) {
    sign_in();  // a session left behind by another build
    // Stored usage says the cloud is spent, to show it plays no part when the backend is not
    // configured.
    cache.store(usage::Status{.available = false, .available_at = now + 60'000});
    // The three incomplete configurations: both parts empty, key missing, URL missing.
    for (const auth::BackendConfig& partial : {auth::BackendConfig{}, auth::BackendConfig{fake.base_url(), ""},
                                               auth::BackendConfig{"", FakeBackend::publishable_key}}) {
        accounts.backend = partial;
        bool limit = true;
        EXPECT_EQ(failure_of_transcribe(&limit), model_missing_text) << partial.base_url;
        EXPECT_FALSE(limit);
    }
    install_base_model();
    EXPECT_EQ(transcribe(), "on device");
    EXPECT_EQ(whisper->passes, 1);
    EXPECT_EQ(fake.requests().size(), 0u);
    // Falling back leaves the chosen provider untouched.
    EXPECT_EQ(settings.stt_provider, settings::SttProvider::sarvam);

    accounts.backend = auth::BackendConfig{fake.base_url(), FakeBackend::publishable_key};
    // Usage is made available again, so the cloud answers once the backend is set.
    cache.store(usage::Status{.available = true, .available_at = {}});
    fake.set_transcript("in the cloud");
    EXPECT_EQ(transcribe(), "in the cloud");
    EXPECT_EQ(fake.count(route), 1u);
}

// The rule behind the cloud warm-up, the history record's provider, the model
// warm-up and the start-up's readiness.
TEST(CloudInUse, ChosenInABuildWithABackendAndAllowedByTheUsage) {
    // available_at one millisecond after now: not yet renewed, so the cloud is out of use.
    const usage::Status spent{.available = false, .available_at = now + 1};
    // available is false but available_at equals now. The table expects the cloud back in use, so
    // reaching available_at counts as renewed.
    const usage::Status renewed{.available = false, .available_at = now};
    struct Case {
        settings::SttProvider chosen;
        bool configured;
        std::optional<usage::Status> usage;
        bool in_use;
    };
    const Case cases[] = {
        {settings::SttProvider::sarvam, true, std::nullopt, true},
        {settings::SttProvider::sarvam, true, renewed, true},
        {settings::SttProvider::sarvam, true, spent, false},
        {settings::SttProvider::local, true, std::nullopt, false},
        {settings::SttProvider::sarvam, false, std::nullopt, false},
        {settings::SttProvider::sarvam, false, renewed, false},
        {settings::SttProvider::local, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        settings::Settings s;
        s.stt_provider = c.chosen;
        // cloud_engine_chosen depends only on the provider and whether a backend is configured,
        // never on usage.
        EXPECT_EQ(cloud_engine_chosen(s, c.configured), c.chosen == settings::SttProvider::sarvam && c.configured);
        EXPECT_EQ(cloud_in_use(s, c.configured, c.usage, now), c.in_use)
            << to_string(c.chosen) << " " << c.configured << " " << c.usage.has_value();
    }
}

}  // namespace
}  // namespace quillora::stt

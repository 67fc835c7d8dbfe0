// One whole test transcription: speech from espeak-ng spoken into a FIFO-fed
// PulseAudio source between start_test_recording and stop_test_recording,
// sent to the fake backend's transcription function, answered as JSON.

#include "app/commands/system_commands.h"
#include "app/commands/trial_recording.h"
#include "auth/accounts.h"
#include "common/http_client.h"
#include "common/json.h"
#include "controller/wiring.h"
#include "local_stt/engine.h"
#include "platform/linux/audio/pulse_capture.h"
#include "platform/linux/system/posix_spawner.h"
#include "platform/linux/system/xdg_autostart.h"
#include "stt/transcribe.h"
#include "usage/usage.h"

#include "support/fake_backend/fake_backend.h"
#include "support/pulse_source.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;

// Collects the command's whole standard output through popen; a nonzero pclose status is recorded
// as a test failure, but the text read so far is still returned. If popen fails, the result is
// empty, so the size assertion on the speech fails.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

// The largest absolute value of s16le samples.
int peak(const std::string& pcm) {
    int best = 0;
    // Reads the string as little-endian byte pairs, and an odd trailing byte is skipped because i
    // + 1 must lie inside it. Example: bytes 0x00 then 0x80 form 0x8000, which as int16 is -32768
    // and counts as 32768.
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) |
                                                 (static_cast<unsigned char>(pcm[i + 1]) << 8));
        best = std::max(best, std::abs(static_cast<int>(v)));
    }
    return best;
}

TEST(TestTranscriptionSpeech, SpokenWordsReachTheCloudEngine) {
    // Skips instead of failing when no private sound server has been set up for the test.
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private PulseAudio (run under tests/support/with-services)";

    // Our own s16le 16 kHz mono source, the default while the test runs.
    test::TempDir dir;
    test::PipeSource source;

    const std::string speech =
        run("espeak-ng --stdout 'testing one two three' | sox -t wav - -t raw -r 16000 -e signed -b 16 -c 1 -L -");
    // More than 16000 bytes is more than 8000 samples, half a second at 16 kHz, so a silent or
    // failed espeak-ng and sox pipeline stops the test here.
    ASSERT_GT(speech.size(), 16000u);
    // s16le has two bytes per sample; this count is the target the capture buffer must reach
    // before stopping.
    const std::size_t speech_samples = speech.size() / 2;

    test::FakeBackend fake;
    fake.add_user({"user-1", "a@example.com", "secret1", "", ""});
    // The spaces around the words, together with the expected "testing 1 2 3", show that the
    // answer is trimmed and the replacement below is applied to it.
    fake.set_transcript(" testing one two three ");
    auth::Accounts accounts({fake.base_url(), test::FakeBackend::publishable_key});
    const common::JsonValue tokens = common::parse_json(fake.issue_tokens("a@example.com"));
    // Stores the fake backend's issued tokens as the signed-in session, with an expiry 3600
    // seconds from now.
    accounts.store.load(auth::Session{tokens.find("access_token")->as_string(),
                                      tokens.find("refresh_token")->as_string(),
                                      static_cast<std::uint64_t>(std::time(nullptr)) + 3600, {}});
    usage::UsageCache usage;
    local_stt::LocalStt local{nullptr};
    common::Runtime runtime{4, 4};
    stt::Engines engines{runtime, accounts, usage, local};

    state::AppState state;
    state.data_dir = dir.path();
    state.http = std::make_shared<common::HttpClient>();
    // Turns the transcript's "one two three" into "1 2 3", which the final text check expects.
    state.settings.replacements = {{"one two three", "1 2 3"}};
    auto capture = platform::pulse::make_pulse_capture();
    CommandTable table;
    register_system_commands(table, runtime, state, capture, std::make_shared<platform::posix::PosixSpawner>(), local,
                             controller::make_transcriber(state, engines),
                             std::make_shared<platform::xdg::XdgAutostart>());

    // "null" is the JSON answer of a successful start; the capture reads from the PipeSource set
    // up above as the default source.
    ASSERT_EQ(start_test_recording(state, capture), "null");
    // The whole utterance goes into the FIFO at once; the sound server hands it to the capture at
    // its own pace.
    source.write(speech.data(), speech.size());
    // Stop once all of it has been captured.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls every 10 ms, taking the recording lock before its buffer's lock, until the buffer
    // holds at least the spoken sample count, and fails after 20 seconds.
    for (;;) {
        {
            std::lock_guard lock(state.test_recording_lock);
            std::lock_guard samples(state.test_recording->buffer->lock);
            if (state.test_recording->buffer->samples.size() >= speech_samples) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the speech did not arrive";
        std::this_thread::sleep_for(10ms);
    }

    std::promise<std::pair<bool, std::string>> answer;
    // The answer comes through the Responder, possibly on another thread, so a promise carries it
    // back to the test thread.
    table.dispatch("stop_test_recording", common::parse_json("{}"),
                   Responder([&](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); }));
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const auto [ok, text] = future.get();
    ASSERT_TRUE(ok) << text;

    const common::JsonValue result = common::parse_json(text);
    EXPECT_EQ(result.find("text")->as_string(), "testing 1 2 3");
    const double secs = result.find("audio_secs")->as_double();
    // The captured audio can hold more than the speech, so its length is at least the spoken
    // sample count divided by 16000.
    EXPECT_GE(secs, static_cast<double>(speech_samples) / 16000.0);

    // The whole recording went up as one WAV: its PCM is the recording.
    const auto requests = fake.requests_to("POST /functions/v1/transcribe");
    // A single POST shows the recording was not split into several uploads.
    ASSERT_EQ(requests.size(), 1u);
    const auto fields = test::parse_multipart(requests[0].header("Content-Type"), requests[0].body);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[0].name, "file");
    // After the 44-byte WAV header, 2 bytes per sample at 16 kHz must give the reported audio_secs
    // to within a microsecond.
    EXPECT_NEAR(static_cast<double>(fields[0].data.size() - 44) / 2.0 / 16000.0, secs, 1e-6);
    // The speech itself, give or take the one step of the float round trip.
    EXPECT_NEAR(peak(fields[0].data.substr(44)), peak(speech), 1);
    // Keeps the peak comparison meaningful: the spoken audio is well above silence.
    EXPECT_GT(peak(speech), 1000);
    // Stopping through the command emptied the test recording slot.
    EXPECT_FALSE(state.test_recording);
}

}  // namespace
}  // namespace quillora::app

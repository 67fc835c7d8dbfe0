// The real program from key to pasted text: a saved, onboarded user of the
// cloud engine holds Right Ctrl while speech plays into the microphone, the
// fake backend transcribes, and the focused window receives the text with
// the dictionary and the snippet applied.

#include "port_forward.h"

#include "auth/session.h"
#include "common/files.h"
#include "common/json.h"
#include "support/fake_backend/fake_backend.h"
#include "history/history.h"
#include "settings/settings.h"
#include "support/program/program_run.h"
#include "support/pulse_source.h"
#include "support/test_support.h"
#include "support/x11/x11_test_client.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned right_ctrl_keycode = 105;
const std::string transcript = "Meeting notes for quill ora my sign off";
const std::string expected_paste = "Meeting notes for Quillora Best regards, Ada";

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        ::pclose(f);
    }
    return out;
}

// Holds or lets go of a key through XTest, as the keyboard would.
void send_key(unsigned keycode, bool down) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XTestFakeKeyEvent(dpy, keycode, down ? True : False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// Writes `bytes` into the microphone's FIFO at the pace of real time.
void play_into_microphone(const std::string& bytes) {
    const char* fifo = std::getenv("QUILLORA_TEST_MIC_FIFO");
    int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo;
    constexpr std::size_t tenth = 3200;  // 0.1 s
    for (std::size_t at = 0; at < bytes.size(); at += tenth) {
        const std::size_t n = std::min(tenth, bytes.size() - at);
        ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
        std::this_thread::sleep_for(100ms);
    }
    ::close(fd);
}

// Whether the main window (the tray's own window is small) is mapped.
bool main_window_viewable() { return find_viewable_window("Quillora", 900) != 0; }

bool microphone_in_use() {
    return !command_output("pactl list short source-outputs 2>/dev/null").empty();
}

settings::Settings user_settings() {
    settings::Settings s;
    s.stt_provider = settings::SttProvider::sarvam;
    s.hotkey = settings::Hotkey::right_control;
    s.onboarded = true;
    s.user_name = "Ada";
    s.dictionary.push_back({"Quillora", "quill ora", ""});
    s.replacements.push_back({"my sign off", "Best regards, Ada"});
    return s;
}

TEST(EndToEnd, HeldKeyDictatesIntoTheFocusedWindowAndATapPastesNothing) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") || !std::getenv("QUILLORA_TEST_MIC_FIFO"))
        GTEST_SKIP() << "needs the private X server and PulseAudio of tests/support/with-services";

    TempDir home;
    const fs::path data = home.path() / "data" / "com.marrowfen.app";
    const std::string speech = speech_samples(home.path());
    ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox failed";

    FakeBackend backend;
    PortForward forward(QUILLORA_E2E_BACKEND_PORT, backend.port());
    backend.add_user(
        {.id = "user-1", .email = "ada@example.com", .password = "correct horse", .full_name = "Ada", .avatar_url = ""});
    backend.set_transcript(transcript);

    // A saved session and an onboarded user of the cloud engine.
    const common::JsonValue tokens = common::parse_json(backend.issue_tokens("ada@example.com"));
    auth::Session session;
    session.access_token = tokens.find("access_token")->as_string();
    session.refresh_token = tokens.find("refresh_token")->as_string();
    session.expires_at = auth::system_clock_secs() + 3600;
    session.user = {"user-1", "ada@example.com", "Ada", "", "2026-01-02T03:04:05.000000Z"};
    common::write_file_atomic(data / "auth.json", auth::session_json(session), 0600);
    settings::write_settings(data / "settings.json", user_settings());

    // Another application had text on the clipboard, and has the focus.
    TestEditor editor;
    editor.own_clipboard(TestEditor::Offer::utf8_text, "the user's own clipboard");
    editor.focus();

    ProgramRun program(QUILLORA_E2E_PROGRAM, {"--autostart"}, home.path(), home.path() / "program.log");
    // Start-up starts the keyboard hook and then shows the main window or not;
    // the main page, loaded either way once the loop runs, asks for the cloud
    // usage (a GET of the transcribe address).
    const std::string page_started = "GET /functions/v1/transcribe";
    ASSERT_TRUE(wait_for([&] { return backend.count(page_started) > 0 || !program.running(); }, 120s))
        << "the main page never asked for the cloud usage\n" << program.output();
    ASSERT_TRUE(program.running()) << program.output();
    // Started at login, signed in and ready: the program stays in the tray.
    EXPECT_FALSE(main_window_viewable());
    editor.focus();

    send_key(right_ctrl_keycode, true);
    const bool recording = wait_for(microphone_in_use, 30s);
    if (recording) play_into_microphone(speech + std::string(16000, '\0'));
    send_key(right_ctrl_keycode, false);
    ASSERT_TRUE(recording) << "the key press started no recording\n" << program.output();

    const auto pasted = editor.wait_pasted(60s);
    ASSERT_TRUE(pasted) << program.output();
    EXPECT_EQ(*pasted, expected_paste);
    // The paste's last key event may still be on its way when the text arrives.
    EXPECT_TRUE(wait_for([] { return !control_held(); }, 5s)) << "a Control key was left held";
    const auto posts = backend.requests_to("POST /functions/v1/transcribe");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back().header("Authorization").rfind("Bearer ", 0), 0u);

    // The history gained the entry; the clipboard holds the user's text again.
    std::vector<history::Dictation> entries;
    ASSERT_TRUE(wait_for(
        [&] {
            auto loaded = history::load_history_file(data / "history.json");
            if (loaded) entries = *loaded;
            return entries.size() == 1;
        },
        20s))
        << program.output();
    EXPECT_EQ(entries[0].text, expected_paste);
    EXPECT_EQ(entries[0].provider, "sarvam");
    EXPECT_EQ(entries[0].dictionary_fixes, 2u);
    EXPECT_TRUE(wait_for(
        [] {
            auto answer = request_clipboard("UTF8_STRING");
            return answer && answer->data == "the user's own clipboard";
        },
        10s));

    // A short tap: no recording is transcribed and nothing is pasted.
    const std::size_t transcriptions = backend.count("POST /functions/v1/transcribe");
    // The dictation's task has ended: it ends right after writing the history
    // entry seen above.
    TestEditor second;
    second.focus();
    send_key(right_ctrl_keycode, true);
    std::this_thread::sleep_for(100ms);
    send_key(right_ctrl_keycode, false);
    EXPECT_FALSE(second.wait_pasted(4s));
    EXPECT_EQ(backend.count("POST /functions/v1/transcribe"), transcriptions);
    EXPECT_EQ(history::load_history_file(data / "history.json")->size(), 1u);
    EXPECT_TRUE(program.running()) << program.output();
}

}  // namespace
}  // namespace quillora::test

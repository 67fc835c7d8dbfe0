#pragma once
// The one record that the commands, the dictation engine and the background
// tasks share. Built once at start-up, after settings and history were read,
// and never replaced.

#include "audio/capture.h"
#include "audio/microphone.h"
#include "history/history.h"
#include "settings/settings.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace quillora::common {
class HttpClient;
}

namespace quillora::state {

// The main window's running test capture.
struct TestRecording {
    audio::Microphone microphone;                 // releasing it stops the capture
    std::shared_ptr<audio::SampleBuffer> buffer;  // 16 kHz mono samples so far, shared with the sink
};

struct AppState {
    std::filesystem::path settings_path;  // never changes
    std::filesystem::path data_dir;       // never changes
    std::shared_ptr<common::HttpClient> http;  // safe to share; never changes

    // Many readers clone under the read lock; save_settings swaps a new record
    // in under the write lock after the file was written.
    mutable std::shared_mutex settings_lock;
    settings::Settings settings;

    // One mutex for the list and its file: whoever changes the list holds it
    // until history.json is written.
    std::mutex history_lock;
    history::History history;

    std::mutex test_recording_lock;
    std::shared_ptr<TestRecording> test_recording;

    // A deep copy of the current settings, taken under the read lock.
    settings::Settings settings_snapshot() const {
        std::shared_lock lock(settings_lock);
        return settings::clone_settings(settings);
    }
};

}  // namespace quillora::state

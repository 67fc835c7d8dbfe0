#pragma once
// The dictation engine as the running program builds it: the controller and
// the finishing task wired to the real microphone, live segmenter,
// transcription dispatch, cloud warm-up, paste and overlay. Start-up calls
// start_controller_thread once; everything else here is for it and for
// whole-road tests that swap in their own platform layers.

#include "clipboard/paste.h"
#include "common/runtime.h"
#include "controller/controller.h"
#include "controller/finish.h"
#include "hotkey/command_channel.h"
#include "platform/audio_capture.h"
#include "platform/events.h"
#include "platform/foreground.h"
#include "platform/monitors.h"
#include "platform/windows.h"
#include "state/app_state.h"
#include "stream/live_segmenter.h"
#include "stt/transcribe.h"

#include <atomic>
#include <memory>
#include <thread>

namespace quillora::controller {

// The process-wide pieces the dictation engine uses. All of them live until
// the process ends.
struct DictationWiring {
    state::AppState& state;        // settings, history and the shared HTTP client
    common::Runtime& runtime;      // tasks: segmenter, segments, warm-up, finishing; blocking: paste
    const stt::Engines& engines;   // transcription dispatch; its usage cache and backend address too
    std::atomic<bool>& hook_reset_flag;  // HOOK_RESET_FLAG: the keyboard hook's hook_reset_flag
    clipboard::Paster& paster;
    std::shared_ptr<platform::EventSink> events;
    std::shared_ptr<platform::WindowControl> windows;
    std::shared_ptr<platform::Monitors> monitors;
    std::shared_ptr<platform::Foreground> foreground;
    std::shared_ptr<platform::AudioCapture> capture;
};

// transcribe_audio with the shared HTTP client of `state`.
stream::Transcriber make_transcriber(const state::AppState& state, const stt::Engines& engines);

// Builds the controller's and the finishing task's services from `wiring` and
// starts controller_thread with them on a thread of its own over the hook's
// command receiver. Throws std::system_error when the thread cannot be
// created.
std::thread start_controller_thread(const DictationWiring& wiring, hotkey::CommandReceiver commands);

}  // namespace quillora::controller

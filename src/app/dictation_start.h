#pragma once
// The X11 pieces of dictation (pointer and monitors, the foreground window,
// the one paster) and the start of the dictation controller. Kept apart from
// the rest of start-up because the shell's and the desktop layer's platform
// headers cannot share a translation unit.

#include "common/runtime.h"
#include "hotkey/command_channel.h"
#include "platform/audio_capture.h"
#include "platform/events.h"
#include "platform/windows.h"
#include "state/app_state.h"

#include <atomic>
#include <memory>

namespace quillora::stt {
struct Engines;
}

namespace quillora::app {

struct DictationDesktop;

// Made once per process; X connections open on first use.
std::shared_ptr<DictationDesktop> make_dictation_desktop();

// Spreads the overlay over the monitor under the pointer; never throws.
void place_overlay_window(DictationDesktop& desktop, platform::WindowControl& windows);

// Starts the controller thread over `commands`; it runs until the process
// ends. Throws std::system_error when the thread cannot be created.
void start_dictation_controller(DictationDesktop& desktop, state::AppState& state, common::Runtime& runtime,
                                const stt::Engines& engines, std::atomic<bool>& hook_reset_flag,
                                std::shared_ptr<platform::EventSink> events,
                                std::shared_ptr<platform::WindowControl> windows,
                                std::shared_ptr<platform::AudioCapture> capture, hotkey::CommandReceiver commands);

}  // namespace quillora::app

/*
 * Builds the X11-backed desktop services that dictation needs and starts the dictation controller
 * over them. DictationDesktop bundles the monitor and foreground-window queries with a single
 * Paster made from an X11 clipboard and key sender. start_dictation_controller hands these, with
 * the app's state, runtime, engines and channels, to a DictationWiring and runs the controller on
 * its own thread.
 */
#include "app/dictation_start.h"

#include "clipboard/paste.h"
#include "controller/hud.h"
#include "controller/wiring.h"
#include "platform/linux/x11/x11_clipboard.h"
#include "platform/linux/x11/x11_foreground.h"
#include "platform/linux/x11/x11_key_sender.h"
#include "platform/linux/x11/x11_monitors.h"
#include "stt/transcribe.h"

namespace quillora::app {

struct DictationDesktop {
    std::shared_ptr<platform::Monitors> monitors = std::make_shared<platform::x11::X11Monitors>();
    std::shared_ptr<platform::Foreground> foreground = std::make_shared<platform::x11::X11Foreground>();
    // One per process: the saved clipboard and the paste generation live in it.
    clipboard::Paster paster{std::make_shared<platform::x11::X11Clipboard>(),
                             std::make_shared<platform::x11::X11KeySender>()};
};

std::shared_ptr<DictationDesktop> make_dictation_desktop() {
    return std::make_shared<DictationDesktop>();
}

void place_overlay_window(DictationDesktop& desktop, platform::WindowControl& windows) {
    // Monitor lookup uses the desktop's shared monitors object, the same one the controller
    // receives.
    controller::place_overlay(windows, *desktop.monitors);
}

void start_dictation_controller(DictationDesktop& desktop, state::AppState& state, common::Runtime& runtime,
                                const stt::Engines& engines, std::atomic<bool>& hook_reset_flag,
                                std::shared_ptr<platform::EventSink> events,
                                std::shared_ptr<platform::WindowControl> windows,
                                std::shared_ptr<platform::AudioCapture> capture, hotkey::CommandReceiver commands) {
    controller::DictationWiring wiring{state,  runtime,           engines,            hook_reset_flag,
                                       desktop.paster, std::move(events), std::move(windows), desktop.monitors,
                                       desktop.foreground, std::move(capture)};
    // The returned thread is detached and not kept, so nothing ever joins it.
    controller::start_controller_thread(wiring, std::move(commands)).detach();
}

}  // namespace quillora::app

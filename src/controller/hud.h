#pragma once
// What the dictation engine tells the windows: the overlay's status pill
// ("hud"), whether the dictation key is held ("hotkey-state"), and where the
// overlay sits: always over the whole monitor under the mouse pointer.

#include "platform/events.h"
#include "platform/foreground.h"
#include "platform/monitors.h"
#include "platform/windows.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::controller {

enum class HudState { listening, locked, thinking, done, hidden, error };

std::string_view to_string(HudState state);

// The payload of "hud". `message` is "" except for locked (the recording limit
// in whole minutes, e.g. "20") and error (the error text shown to the user).
struct HudPayload {
    HudState state = HudState::hidden;
    std::string message;
    bool operator==(const HudPayload&) const = default;
};

// {"state":"locked","message":"20"}, state first.
std::string hud_payload_json(const HudPayload& payload);

// Sends "hud" to the overlay window. Delivery failures are dropped.
void emit_hud(platform::EventSink& events, const HudPayload& payload);

// Sends "hotkey-state" (true while the dictation key is held) to the main
// window. Delivery failures are dropped.
void emit_hotkey_state(platform::EventSink& events, bool held);

// The monitor that contains `pointer` (right and bottom edges excluded), else
// the first monitor listed, else nullopt.
std::optional<platform::MonitorRect> choose_monitor(platform::Point pointer,
                                                    const std::vector<platform::MonitorRect>& monitors);

// Moves and resizes the overlay window to cover the monitor under the mouse
// pointer ((0, 0) when the pointer cannot be read). Without any monitor the
// overlay stays where it is. Never throws.
void place_overlay(platform::WindowControl& windows, platform::Monitors& monitors);

// The name shown for the application that owns `window`: its own description
// (NULs at either end removed; bytes that are not UTF-8 read as Latin-1), else
// its executable's file name without the last extension ("" when that name is
// not UTF-8), else "". "" without a window.
std::string application_name(const std::optional<platform::ForegroundWindow>& window);

// application_name of the current foreground window. Never throws.
std::string foreground_app_name(platform::Foreground& foreground);

// Body of the short thread started with every recording: names the foreground
// application, places the overlay, then sends "hud" listening. Answers the
// name ("" when unknown). Never throws.
std::string key_down_context(platform::EventSink& events, platform::WindowControl& windows,
                             platform::Monitors& monitors, platform::Foreground& foreground);

}  // namespace quillora::controller

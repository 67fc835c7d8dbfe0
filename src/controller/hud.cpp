/*
 * Builds and sends the overlay's status messages and the main window's key state, and sizes the
 * overlay to the monitor under the pointer. It also names the foreground application at key-down.
 * key_down_context ties these together in a fixed order, and every send or platform call is
 * wrapped so its failures never escape.
 */
#include "controller/hud.h"

#include "common/json.h"
#include "common/unicode.h"

namespace quillora::controller {

namespace {

std::string_view trim_nuls(std::string_view s) {
    // Only the ends are trimmed: a string with NULs at both ends and one in the middle keeps the
    // middle one; an all-NUL or empty string gives an empty view.
    const auto first = s.find_first_not_of('\0');
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of('\0');
    return s.substr(first, last - first + 1);
}

}  // namespace

std::string_view to_string(HudState state) {
    switch (state) {
        case HudState::listening: return "listening";
        case HudState::locked: return "locked";
        case HudState::thinking: return "thinking";
        case HudState::done: return "done";
        case HudState::hidden: return "hidden";
        case HudState::error: return "error";
    }
    // Reached only by a value outside the listed enumerators, which is then reported as hidden.
    return "hidden";
}

std::string hud_payload_json(const HudPayload& payload) {
    common::JsonWriter w;
    w.begin_object();
    w.key("state");
    w.string(to_string(payload.state));
    w.key("message");
    w.string(payload.message);
    w.end_object();
    return w.take();
}

void emit_hud(platform::EventSink& events, const HudPayload& payload) {
    try {
        events.emit_to("overlay", "hud", hud_payload_json(payload));
    } catch (...) {
        // Status is advisory; the dictation goes on without it.
    }
}

void emit_hotkey_state(platform::EventSink& events, bool held) {
    try {
        events.emit_to("main", "hotkey-state", held ? "true" : "false");
    } catch (...) {
        // The main window's key state is advisory, as the overlay's status is.
    }
}

std::optional<platform::MonitorRect> choose_monitor(platform::Point pointer,
                                                    const std::vector<platform::MonitorRect>& monitors) {
    // Monitors are tried in list order, so where rectangles overlap the earlier one wins; with a
    // monitor at x 0 and width 1920, a pointer at x 1920 falls to the next monitor.
    for (const auto& m : monitors) {
        // 64-bit sums: a monitor at the far end of the coordinate range must
        // not wrap around.
        const long long right = static_cast<long long>(m.x) + m.width;
        const long long bottom = static_cast<long long>(m.y) + m.height;
        if (pointer.x >= m.x && pointer.x < right && pointer.y >= m.y && pointer.y < bottom) return m;
    }
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
}

void place_overlay(platform::WindowControl& windows, platform::Monitors& monitors) {
    try {
        const platform::Point pointer = monitors.pointer_position().value_or(platform::Point{});
        const auto monitor = choose_monitor(pointer, monitors.monitors());
        // With no monitor at all, the window is left untouched rather than given empty bounds.
        if (!monitor) return;
        windows.set_window_bounds("overlay", monitor->x, monitor->y, monitor->width, monitor->height);
    } catch (...) {
        // The overlay simply stays where it was.
    }
}

std::string application_name(const std::optional<platform::ForegroundWindow>& window) {
    if (!window) return "";
    const std::string_view description = trim_nuls(window->description);
    if (!description.empty()) {
        // A description that fails the UTF-8 check is converted byte by byte as Latin-1 rather
        // than dropped.
        return common::is_utf8(description) ? std::string(description) : common::latin1_to_utf8(description);
    }
    if (!window->executable) return "";
    // stem() keeps a name whose only dot leads (".hidden") whole.
    std::string stem = window->executable->filename().stem().string();
    // Unlike the description, a non-UTF-8 file name yields "" rather than a converted name.
    return common::is_utf8(stem) ? stem : "";
}

std::string foreground_app_name(platform::Foreground& foreground) {
    try {
        return application_name(foreground.foreground_window());
    } catch (...) {
        return "";
    }
}

std::string key_down_context(platform::EventSink& events, platform::WindowControl& windows,
                             platform::Monitors& monitors, platform::Foreground& foreground) {
    // The foreground window is read before the overlay is moved and told to listen.
    std::string name = foreground_app_name(foreground);
    place_overlay(windows, monitors);
    emit_hud(events, HudPayload{HudState::listening, ""});
    return name;
}

}  // namespace quillora::controller

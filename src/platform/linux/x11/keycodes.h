#pragma once
// The X keycodes of the dictation keys. They are evdev keycodes, which every
// current X server (Xvfb included) uses, and name physical keys whatever the
// layout puts on them: the keyboard watch tells the keys apart by them, and
// the paste releases the same keys.

namespace quillora::platform::x11 {

constexpr int keycode_right_ctrl = 105;
constexpr int keycode_right_alt = 108;
constexpr int keycode_right_super = 134;

}  // namespace quillora::platform::x11

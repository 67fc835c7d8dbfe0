#pragma once
// Synthetic key events injected into the desktop's input stream, as if the
// user had pressed the keys.

namespace quillora::platform {

enum class SentKey {
    right_control,  // the right Control key
    control,        // the (left) Control key, the one shortcuts are made with
    v,              // the key that types "v" in the current keyboard layout
    right_alt,      // the physical Right Alt key (AltGr on many layouts)
    right_super,    // the physical right Super key
};

class KeySender {
public:
    virtual ~KeySender() = default;

    // Injects one press or release. Throws when the event cannot be injected.
    // Safe from any thread.
    virtual void key_down(SentKey key) = 0;
    virtual void key_up(SentKey key) = 0;
};

}  // namespace quillora::platform

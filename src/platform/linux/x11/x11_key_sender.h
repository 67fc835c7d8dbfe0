#pragma once
// Synthetic key events through XTest, by keycode of the current keymap.

#include "platform/key_sender.h"

#include <mutex>
#include <string>

typedef struct _XDisplay Display;

namespace quillora::platform::x11 {

class X11KeySender : public KeySender {
public:
    // `display_name` "" means $DISPLAY. The connection is opened on first use.
    explicit X11KeySender(std::string display_name = "");
    ~X11KeySender() override;

    void key_down(SentKey key) override;
    void key_up(SentKey key) override;

private:
    void send(SentKey key, bool press);

    std::mutex lock_;
    std::string display_name_;
    Display* display_ = nullptr;
};

}  // namespace quillora::platform::x11

#pragma once
// How the logic sends events to the pages. The desktop shell implements it;
// tests use a recording double.

#include <string>
#include <string_view>

namespace quillora::platform {

class EventSink {
public:
    virtual ~EventSink() = default;

    // Sends `event` with `payload_json` (one JSON value, "null" for none) to
    // the window labelled `window` ("main" or "overlay"). Safe from any
    // thread; events to one window arrive in the order they were emitted. A
    // failure to deliver is dropped: callers ignore it.
    virtual void emit_to(std::string_view window, std::string_view event, std::string payload_json) = 0;

    // The same for every window.
    virtual void emit_all(std::string_view event, std::string payload_json) = 0;
};

}  // namespace quillora::platform

/*
 * Records each event the code under test emits, in order, as window, name and payload. A mutex
 * lets emitters on any thread and the test's reads interleave. events() returns a copy, so
 * assertions work on a snapshot that later emissions do not change.
 */
#pragma once
// An EventSink double that records every event, for assertions.

#include "platform/events.h"

#include <mutex>
#include <string>
#include <vector>

namespace quillora::test {

class RecordingEvents : public platform::EventSink {
public:
    struct Event {
        std::string window;  // "*" for every window
        std::string name;
        std::string payload;
        bool operator==(const Event&) const = default;
    };

    void emit_to(std::string_view window, std::string_view event, std::string payload_json) override {
        std::lock_guard lock(m_);
        events_.push_back({std::string(window), std::string(event), std::move(payload_json)});
    }
    void emit_all(std::string_view event, std::string payload_json) override {
        // A broadcast is stored once, under window "*", and not once per window.
        emit_to("*", event, std::move(payload_json));
    }

    std::vector<Event> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(m_);
        events_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<Event> events_;
};

}  // namespace quillora::test

#pragma once
// The capture layer on PulseAudio (or PipeWire's PulseAudio server).
//
// The default recording device is the server's default source, unless that
// is the monitor of an output (what a server falls back to when it has no
// microphone), which counts as no device. Each device keeps its own server
// connection and threaded main loop; that loop's thread runs the stream's
// callbacks and ends when the device and its stream are both destroyed.
// Streams are opened at the source's own sample spec and channel map (in
// native byte order) and are not moved to another source when theirs goes
// away: they fail instead, as an unplugged device would.

#include "platform/audio_capture.h"

#include <chrono>
#include <memory>
#include <string>

namespace quillora::platform::pulse {

struct PulseOptions {
    // The server to connect to; empty means the usual choice (PULSE_SERVER,
    // then the client configuration, then the user's own server).
    std::string server;
    // How long connecting, each request and a stream's becoming ready may
    // take before the layer gives up, so that a stuck server ends in an error.
    std::chrono::milliseconds time_limit{5000};
};

std::shared_ptr<AudioCapture> make_pulse_capture(PulseOptions options = {});

}  // namespace quillora::platform::pulse

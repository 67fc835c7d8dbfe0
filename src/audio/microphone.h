#pragma once
// Capturing the default microphone on a thread of its own, and the level
// meter that shows the latest chunk's level in the overlay.

#include "audio/capture.h"
#include "platform/audio_capture.h"
#include "platform/events.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace quillora::audio {

// One running capture. Destroying it is the only way to stop it: the
// destructor stops the stream and waits for the microphone thread, after
// which the sink has been destroyed and is never called again. Never destroy
// it from inside its own sink.
class Microphone {
public:
    Microphone(Microphone&& other) noexcept = default;
    Microphone& operator=(Microphone&& other) noexcept;
    ~Microphone();

    // The level of the latest chunk, for the level meter.
    const std::shared_ptr<LevelCell>& level() const { return level_; }

    struct StopSignal;  // internal

private:
    friend Microphone start_microphone(std::shared_ptr<platform::AudioCapture> capture, SampleSink sink);
    Microphone(std::shared_ptr<StopSignal> stop, std::shared_ptr<LevelCell> level, std::thread thread);
    void release() noexcept;

    std::shared_ptr<StopSignal> stop_;
    std::shared_ptr<LevelCell> level_;
    std::thread thread_;
};

// Starts capturing the default recording device of `capture` into `sink` and
// waits, without a limit of its own, until the device runs or the start
// failed. Throws std::runtime_error whose text is one of:
//   "Microphone error: no microphone found"
//   "Microphone error: unsupported microphone sample format U8" (any format
//       other than F32, I16, I32, U16, by name)
//   "Microphone error: <the capture layer's text>" (format, open, start)
//   "Microphone thread exited unexpectedly"
// On failure everything is released before it returns, the sink included.
Microphone start_microphone(std::shared_ptr<platform::AudioCapture> capture, SampleSink sink);

// The error callback of every stream: writes "[audio] stream error: {}" and
// nothing else; the capture goes on until its owner releases it.
void on_stream_error(std::string_view description);

// How the level meter waits between two events.
using SleepFor = std::function<void(std::chrono::milliseconds)>;

// Thread body: unless `stop` is already set, emits "level" to window
// "overlay" with the cell's value (a JSON number, null when not finite), then
// every 50 ms until it sees `stop`. Failed emissions are ignored.
void level_meter_thread(std::shared_ptr<platform::EventSink> events, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<LevelCell> level,
                        SleepFor sleep_for = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });

}  // namespace quillora::audio

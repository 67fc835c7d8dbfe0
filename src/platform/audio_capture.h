#pragma once
// Audio capture from the default recording device, at the device's own
// format. The capture logic (audio/microphone.h) uses only what is declared
// here; the PulseAudio implementation is in linux/audio/, and tests drive the
// logic with doubles of these classes.
//
// Threads: a layer object and its devices may be used from any one thread at
// a time. Each stream runs its callbacks on a thread of the layer's own.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quillora::platform {

// The names a device's sample format is known by. The capture logic converts
// only F32, I16, I32 and U16; the others exist so that a device in another
// format can be named in the error.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
constexpr std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    return "unknown";
}

// A device's default input format.
struct InputFormat {
    std::uint16_t channels = 1;       // at least 1
    std::uint32_t sample_rate = 0;    // frames per second, above 0
    SampleFormat format = SampleFormat::F32;
};

// What a stream is opened with; the buffer size is always the layer's own
// default.
struct StreamConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 0;
};

// The interleaved samples of one buffer, whole frames only, in the stream's
// sample format. Valid only during the callback.
using InputSamples = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                  std::span<const std::int32_t>, std::span<const std::uint16_t>>;

// Called on the layer's capture thread for every buffer, one call at a time.
using DataCallback = std::function<void(const InputSamples&)>;
// Called on the layer's capture thread, at most once, when a running stream
// fails (device removed, server gone), with the layer's description. The
// stream stays open and delivers nothing more.
using ErrorCallback = std::function<void(std::string)>;

// An open input stream. Destroying it stops the device and ends the layer's
// capture thread for it: when the destructor returns no callback runs any
// more and both callbacks have been destroyed. Never destroy it from one of
// its own callbacks.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Starts delivering buffers. Throws std::exception with the layer's text.
    virtual void start() = 0;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // The device's default input format (in shared use with other programs).
    // Throws std::exception with the layer's text.
    virtual InputFormat default_input_format() = 0;
    // Opens a stream in `format` (one of F32, I16, I32, U16) that owns the
    // callbacks. Nothing is delivered before start(). Throws std::exception
    // with the layer's text.
    virtual std::unique_ptr<CaptureStream> open_input_stream(const StreamConfig& config, SampleFormat format,
                                                             DataCallback on_data, ErrorCallback on_error) = 0;
};

class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // The default recording device, or nullptr when there is none. May throw
    // when the device cannot be looked up; callers treat that like none.
    virtual std::unique_ptr<CaptureDevice> default_input_device() = 0;
};

}  // namespace quillora::platform

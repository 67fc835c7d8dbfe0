/*
 * Runs microphone capture on a thread of its own and hands back a Microphone handle only once that
 * thread reports whether the stream started. start_microphone builds a shared StopSignal and
 * LevelCell, moves a promise into the thread, and blocks on its future. A failure text makes it
 * join the thread and throw; nullopt makes it return the handle. The thread then sleeps on the
 * StopSignal until Microphone::release sends it, drops the stream and the device, and ends, and
 * release joins it. level_meter_thread only reads the shared LevelCell, on its own atomic stop
 * flag.
 */
#include "audio/microphone.h"

#include "common/json.h"
#include "common/log.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace quillora::audio {

// A one-shot latch shared by the handle and the thread: stop only goes from false to true, and the
// predicate wait means a send that lands before wait() starts is still seen.
struct Microphone::StopSignal {
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false;

    void send() {
        {
            std::lock_guard guard(lock);
            stop = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return stop; });
    }
};

namespace {

// nullopt: the device is capturing; otherwise the failure's text.
using Report = std::optional<std::string>;

// The sample formats the capture path accepts; any other format is refused before a stream is
// opened, with its name in the report.
bool is_converted(platform::SampleFormat format) {
    using platform::SampleFormat;
    return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::I32 ||
           format == SampleFormat::U16;
}

void microphone_thread(std::shared_ptr<platform::AudioCapture> capture, SampleSink sink,
                       std::shared_ptr<LevelCell> level, std::promise<Report> ready,
                       std::shared_ptr<Microphone::StopSignal> stop) {
    std::unique_ptr<platform::CaptureDevice> device;
    try {
        // A lookup that throws is treated like an absent device, so both end in "no microphone
        // found".
        device = capture->default_input_device();
    } catch (const std::exception&) {
        device = nullptr;
    }
    if (!device) {
        ready.set_value("no microphone found");
        return;
    }

    std::unique_ptr<platform::CaptureStream> stream;
    try {
        const platform::InputFormat format = device->default_input_format();
        // The state takes the sink before the format check, so on a refused format returning
        // destroys the state and the sink with it.
        auto state = std::make_shared<CaptureState>(format.sample_rate, format.channels, std::move(level),
                                                    std::move(sink));
        if (!is_converted(format.format)) {
            ready.set_value("unsupported microphone sample format " +
                            std::string(platform::sample_format_name(format.format)));
            return;
        }
        // The stream owns the state (and with it the sink) through its data
        // callback, so releasing the stream releases the sink.
        auto on_data = [state = std::move(state)](const platform::InputSamples& samples) {
            std::visit([&](auto span) { on_input_frames(*state, span); }, samples);
        };
        stream = device->open_input_stream({format.channels, format.sample_rate}, format.format, std::move(on_data),
                                           [](std::string description) { on_stream_error(description); });
        stream->start();
    } catch (const std::exception& e) {
        // On any failure in opening or starting, the stream goes before the report is sent, and
        // the sink it owns goes with it.
        stream.reset();
        ready.set_value(e.what());
        return;
    }

    try {
        ready.set_value(std::nullopt);
    } catch (const std::future_error&) {
        // Nobody waits any more.
    }
    // Blocks for the whole capture. The stream is dropped before the device, so it is closed while
    // its device still exists.
    stop->wait();
    stream.reset();
    device.reset();
}

}  // namespace

Microphone::Microphone(std::shared_ptr<StopSignal> stop, std::shared_ptr<LevelCell> level, std::thread thread)
    : stop_(std::move(stop)), level_(std::move(level)), thread_(std::move(thread)) {}

// Stops and joins any capture this handle already holds before taking the other's; assigning over
// a joinable std::thread would call std::terminate.
Microphone& Microphone::operator=(Microphone&& other) noexcept {
    if (this != &other) {
        release();
        stop_ = std::move(other.stop_);
        level_ = std::move(other.level_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Microphone::~Microphone() { release(); }

// Send must come before join, because the thread blocks in StopSignal::wait. On a moved-from
// handle stop_ is null and thread_ is not joinable, so both steps are skipped.
void Microphone::release() noexcept {
    if (stop_) stop_->send();
    if (thread_.joinable()) thread_.join();
    stop_.reset();
    level_.reset();
}

Microphone start_microphone(std::shared_ptr<platform::AudioCapture> capture, SampleSink sink) {
    auto stop = std::make_shared<Microphone::StopSignal>();
    auto level = std::make_shared<LevelCell>();
    std::promise<Report> ready;
    std::future<Report> report = ready.get_future();

    // stop and level are copied so the handle and the thread share them. The promise is moved in,
    // so a thread that ends without setting it leaves the future a broken promise.
    std::thread thread([capture = std::move(capture), sink = std::move(sink), level, ready = std::move(ready),
                        stop]() mutable {
        try {
            microphone_thread(std::move(capture), std::move(sink), std::move(level), std::move(ready),
                              std::move(stop));
        } catch (...) {
            // An abnormal end; the caller learns of it through the broken report.
        }
    });

    Report outcome;
    try {
        // get() throws future_error when the promise was dropped unset, for example after an
        // exception escaped microphone_thread.
        outcome = report.get();
    } catch (const std::future_error&) {
        thread.join();
        throw std::runtime_error("Microphone thread exited unexpectedly");
    }
    if (outcome) {
        // The thread is ending by itself; waiting for it means the device and
        // the sink are released when the caller hears of the failure.
        thread.join();
        throw std::runtime_error("Microphone error: " + *outcome);
    }
    return Microphone(std::move(stop), std::move(level), std::move(thread));
}

void on_stream_error(std::string_view description) {
    common::log_line("audio", "stream error: " + std::string(description));
}

void level_meter_thread(std::shared_ptr<platform::EventSink> events, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<LevelCell> level, SleepFor sleep_for) {
    // Because of this early check, a flag set before the thread starts sends nothing. After that,
    // stop is read only after each sleep, so it is noticed within one 50 ms wait.
    if (stop->load()) return;
    for (;;) {
        common::JsonWriter payload;
        payload.f32(level->load());
        try {
            events->emit_to("overlay", "level", payload.take());
        } catch (...) {
            // A lost level event changes nothing; the next one follows.
        }
        sleep_for(std::chrono::milliseconds(50));
        if (stop->load()) return;
    }
}

}  // namespace quillora::audio

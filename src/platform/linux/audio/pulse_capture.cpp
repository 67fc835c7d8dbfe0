/*
 * Captures microphone audio from a PulseAudio server. A PulseCapture asks the server for its
 * default source and wraps it in a PulseDevice, which opens PulseStream objects. The device and
 * its streams share one Connection through shared_ptr, so the loop thread keeps running until the
 * last of them is gone. Calls from outside the loop thread hold LoopLock, while every callback
 * runs on the loop thread with the lock already held. Waits sleep on the loop's condition, woken
 * by callbacks or by a time-limit alarm. A stream delivers nothing until start() connects it, and
 * each fragment read then passes through a FrameAssembler to on_data.
 */
#include "platform/linux/audio/pulse_capture.h"

#include "platform/linux/audio/frame_assembler.h"

#include "common/error.h"
#include "common/log.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quillora::platform::pulse {

namespace {

// The length of one buffer the server hands over: the period a shared-mode
// device of another system would use.
constexpr pa_usec_t fragment_usec = 10 * PA_USEC_PER_MSEC;

// Every failure in this layer surfaces as a std::runtime_error that carries only the message text.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Holds the main loop lock for a scope. Never taken on the loop's own thread.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// One threaded main loop with one connected context. The loop's thread runs
// every callback of the context and of its streams, with the loop lock held.
class Connection {
public:
    // The state callback is set before the loop starts so that no state change is missed. Each
    // early failure frees exactly what has been created so far, because the destructor does not
    // run for a constructor that throws.
    explicit Connection(const PulseOptions& options) : time_limit_(options.time_limit) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) fail("could not create the sound server main loop");
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillora");
        if (!context_) {
            pa_threaded_mainloop_free(loop_);
            fail("could not create the sound server context");
        }
        pa_context_set_state_callback(context_, &Connection::on_context_state, this);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_context_unref(context_);
            pa_threaded_mainloop_free(loop_);
            fail("could not start the sound server main loop");
        }
        pa_threaded_mainloop_set_name(loop_, "audio-capture");

        // The error is recorded under the lock but thrown only after the lock's scope ends,
        // because close() stops the loop, and the loop must not be stopped while its lock is held.
        std::optional<std::string> error;
        {
            LoopLock lock(loop_);
            // An empty server option passes null, which leaves the choice of server to the
            // library.
            const char* server = options.server.empty() ? nullptr : options.server.c_str();
            if (pa_context_connect(context_, server, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
                error = context_error("could not connect to the sound server");
            } else if (!wait_until([&] { return !is_connecting(); })) {
                error = "the sound server did not answer in time";
            } else if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
                error = context_error("could not connect to the sound server");
            }
        }
        if (error) {
            close();
            fail(*error);
        }
    }

    // close() does nothing once loop_ is null, so a constructor that has already closed leaves
    // nothing for a second close.
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // "<what>: <the server's error text>".
    std::string context_error(const std::string& what) const {
        return what + ": " + pa_strerror(pa_context_errno(context_));
    }

    // With the loop lock held: waits until `done()` or the time limit.
    // Answers done().
    template <class Done>
    bool wait_until(Done done) {
        // The alarm lives on this stack frame. This is safe only because the timer is freed before
        // returning, while the lock is held, and timer callbacks run only under that lock.
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool rang = false;
        } alarm{loop_};
        // The deadline is absolute on the realtime clock. For example, a limit of 5000 ms gives
        // now plus 5,000,000 µs.
        pa_time_event* timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + static_cast<pa_usec_t>(time_limit_.count()) * PA_USEC_PER_MSEC,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
                auto* a = static_cast<Alarm*>(userdata);
                a->rang = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &alarm);
        while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
        if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        // This answers done() rather than !rang, so a condition met at the same moment the alarm
        // fires still counts as success.
        return done();
    }

    // With the loop lock held: waits for `op` to finish; cancels it on
    // time-out, after which its callback never runs. Answers whether it
    // finished.
    bool wait_for(pa_operation* op) {
        // A null operation means the request could not be sent; it counts as not finished.
        if (!op) return false;
        const bool finished = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        // Cancelling matters because callers pass their callbacks pointers to structs on their own
        // stack, which are gone once they return.
        if (!finished) pa_operation_cancel(op);
        pa_operation_unref(op);
        return finished;
    }

    // Wakes a waiter of this loop; for callbacks.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

private:
    bool is_connecting() const {
        const pa_context_state_t state = pa_context_get_state(context_);
        // PA_CONTEXT_IS_GOOD is true for the connecting, authorizing, naming and ready states;
        // failed and terminated are not good.
        return state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state);
    }

    // This only wakes a waiter; the waiter reads the new state itself.
    static void on_context_state(pa_context*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

    // The state callback is removed first so that disconnecting cannot signal into a Connection
    // that is being destroyed.
    void close() noexcept {
        if (!loop_) return;
        {
            LoopLock lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        // Stopping joins the loop thread, so no callback can run afterwards and the loop can be
        // freed.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        context_ = nullptr;
    }

    std::chrono::milliseconds time_limit_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// The format name of a server sample format, and the format the stream asks
// for so that samples arrive in native byte order (companded formats arrive
// decoded to 16 bits).
struct FormatMapping {
    SampleFormat name;
    pa_sample_format_t stream_format;  // PA_SAMPLE_INVALID: never opened
};

// Both byte orders of a format map to one name; for example, S16LE and S16BE both become I16, and
// A-law and µ-law count as I16 too. An unlisted format gives nullopt.
std::optional<FormatMapping> map_format(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_U8: return FormatMapping{SampleFormat::U8, PA_SAMPLE_INVALID};
        case PA_SAMPLE_ALAW:
        case PA_SAMPLE_ULAW:
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return FormatMapping{SampleFormat::I16, PA_SAMPLE_S16NE};
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return FormatMapping{SampleFormat::F32, PA_SAMPLE_FLOAT32NE};
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE: return FormatMapping{SampleFormat::I32, PA_SAMPLE_S32NE};
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return FormatMapping{SampleFormat::I24, PA_SAMPLE_INVALID};
        default: return std::nullopt;
    }
}

// Only F32, I16 and I32 can be opened. U8, I24 and every other format yield PA_SAMPLE_INVALID,
// which open_input_stream rejects before any stream exists.
pa_sample_format_t stream_format_for(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        default: return PA_SAMPLE_INVALID;
    }
}

using Assembler = std::variant<FrameAssembler<float>, FrameAssembler<std::int16_t>, FrameAssembler<std::int32_t>>;

// The sample type is chosen once per stream. Only the three openable formats get this far, so the
// float fallback serves F32.
Assembler make_assembler(SampleFormat format, std::size_t channels) {
    switch (format) {
        case SampleFormat::I16: return FrameAssembler<std::int16_t>(channels);
        case SampleFormat::I32: return FrameAssembler<std::int32_t>(channels);
        default: return FrameAssembler<float>(channels);
    }
}

class PulseStream final : public CaptureStream {
public:
    // The stream is created and its callbacks registered under the lock so that neither races the
    // loop thread. The stream is not connected yet. If pa_stream_new fails, the throw skips the
    // destructor, so a null stream_ is never used.
    PulseStream(std::shared_ptr<Connection> connection, std::string source, const pa_sample_spec& spec,
                const pa_channel_map& map, SampleFormat format, DataCallback on_data, ErrorCallback on_error)
        : connection_(std::move(connection)),
          source_(std::move(source)),
          spec_(spec),
          assembler_(make_assembler(format, spec.channels)),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {
        LoopLock lock(connection_->loop());
        stream_ = pa_stream_new(connection_->context(), "Microphone", &spec_, &map);
        if (!stream_) fail(connection_->context_error("could not open the recording stream"));
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    }

    ~PulseStream() override {
        LoopLock lock(connection_->loop());
        // Callbacks run only under the loop lock, so none is running now and
        // none will run after this.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        // Only a stream in a good state (creating or ready) is disconnected; a failed or
        // terminated one is simply released.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    // Every buffer field of -1 keeps the server's default except fragsize. For example, at 48000
    // Hz stereo F32, 10 ms is 480 frames of 8 bytes, which is 3840 bytes. ADJUST_LATENCY sizes the
    // source's latency to that fragment, and DONT_MOVE makes the stream fail rather than follow
    // another source.
    void start() override {
        LoopLock lock(connection_->loop());
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_usec, &spec_));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0)
            fail(connection_->context_error("could not start the recording stream"));
        // The wait is woken by on_state, which signals on every change. running_ is set only after
        // READY, so a failure during start() is thrown here instead of being reported through
        // on_error.
        if (!connection_->wait_until([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }))
            fail("the sound server did not start the recording stream in time");
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            fail(connection_->context_error("could not start the recording stream"));
        running_ = true;
    }

private:
    // The signal comes first so that a start() waiting for the stream to leave CREATING wakes even
    // when nothing is reported.
    static void on_state(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        self->connection_->signal();
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // An error is reported at most once, only after a successful start(), and only for a state
        // that is no longer good.
        if (!self->running_ || self->failed_ || PA_STREAM_IS_GOOD(state)) return;
        self->failed_ = true;
        self->report_error(state == PA_STREAM_FAILED
                               ? self->connection_->context_error("the recording stream failed")
                               : std::string("the recording stream was closed by the sound server"));
    }

    static void on_read(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<PulseStream*>(userdata);
        // Each call drains every fragment that is ready; a peek of size 0 means nothing is left.
        // Every peek, holes included, needs its own drop to move past that fragment.
        for (;;) {
            const void* data = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
            // A null fragment is a hole (samples the server lost); it is
            // skipped, the way a device glitch would be.
            if (data) self->deliver(static_cast<const unsigned char*>(data), size);
            pa_stream_drop(stream);
        }
    }

    void deliver(const unsigned char* data, std::size_t size) {
        try {
            std::visit(
                [&](auto& assembler) {
                    // push() may deliver nothing while the bytes still fall short of a whole
                    // frame. The span points into the assembler's own buffer and is valid only
                    // during on_data_.
                    assembler.push(data, size, [&](auto samples) { on_data_(InputSamples(samples)); });
                },
                assembler_);
        } catch (...) {
            // Nothing may unwind into the server library's frames.
            common::log_line("audio", "capture callback failed: " + common::error_chain(std::current_exception()));
        }
    }

    void report_error(std::string text) {
        try {
            on_error_(std::move(text));
        } catch (...) {
            // The stream has failed either way; nothing may unwind into the server library.
        }
    }

    std::shared_ptr<Connection> connection_;
    std::string source_;
    pa_sample_spec spec_;
    Assembler assembler_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    bool running_ = false;  // these two only under the loop lock
    bool failed_ = false;
};

struct SourceDetails {
    pa_sample_spec spec{};
    pa_channel_map map{};
    bool is_monitor = false;
};

class PulseDevice final : public CaptureDevice {
public:
    PulseDevice(std::shared_ptr<Connection> connection, std::string source, SourceDetails details)
        : connection_(std::move(connection)), source_(std::move(source)), details_(details) {}

    // A source whose format has no mapping throws here. A mapped one may still be refused later: a
    // source in S24LE reports I24, which open_input_stream does not accept.
    InputFormat default_input_format() override {
        const auto mapping = map_format(details_.spec.format);
        if (!mapping)
            fail(std::string("the microphone's sample format ") + pa_sample_format_to_string(details_.spec.format) +
                 " is not known");
        return {details_.spec.channels, details_.spec.rate, mapping->name};
    }

    std::unique_ptr<CaptureStream> open_input_stream(const StreamConfig& config, SampleFormat format,
                                                     DataCallback on_data, ErrorCallback on_error) override {
        pa_sample_spec spec{};
        spec.format = stream_format_for(format);
        spec.rate = config.sample_rate;
        // The count is narrowed to 8 bits here, but the check below compares the unnarrowed
        // config.channels with PA_CHANNELS_MAX. A request for 300 channels is therefore refused
        // instead of wrapping to 44.
        spec.channels = static_cast<std::uint8_t>(config.channels);
        if (spec.format == PA_SAMPLE_INVALID)
            fail("the sound server cannot record in the sample format " + std::string(sample_format_name(format)));
        if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            fail("the sound server cannot record at this rate or channel count");
        // The source's channel map is kept when the counts match; otherwise a default map for the
        // requested count is built, for example mono from a stereo source.
        pa_channel_map map = details_.map;
        if (map.channels != spec.channels) pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        return std::make_unique<PulseStream>(connection_, source_, spec, map, format, std::move(on_data),
                                             std::move(on_error));
    }

private:
    std::shared_ptr<Connection> connection_;
    std::string source_;
    SourceDetails details_;
};

class PulseCapture final : public AudioCapture {
public:
    explicit PulseCapture(PulseOptions options) : options_(std::move(options)) {}

    // Each call opens a fresh connection, which the device then shares with its streams. This
    // answers null when there is no default source, when its details cannot be read, or when it
    // monitors an output. Both queries run under one lock, and their results are read only after
    // wait_for returns.
    std::unique_ptr<CaptureDevice> default_input_device() override {
        auto connection = std::make_shared<Connection>(options_);
        std::string source;
        std::optional<SourceDetails> details;
        {
            LoopLock lock(connection->loop());
            struct ServerQuery {
                Connection* connection;
                std::string default_source;
            } server{connection.get(), {}};
            auto* op = pa_context_get_server_info(
                connection->context(),
                [](pa_context*, const pa_server_info* info, void* userdata) {
                    auto* q = static_cast<ServerQuery*>(userdata);
                    // On a server error the callback gets null info, default_source stays empty,
                    // and no device is returned.
                    if (info && info->default_source_name) q->default_source = info->default_source_name;
                    q->connection->signal();
                },
                &server);
            if (!connection->wait_for(op)) fail("the sound server did not describe itself in time");
            source = std::move(server.default_source);
            // Returning here ends the lock's scope before the connection is destroyed, which its
            // close() needs.
            if (source.empty()) return nullptr;

            struct SourceQuery {
                Connection* connection;
                std::optional<SourceDetails> details;
            } query{connection.get(), std::nullopt};
            op = pa_context_get_source_info_by_name(
                connection->context(), source.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                    auto* q = static_cast<SourceQuery*>(userdata);
                    // The query calls back once per record and once more with eol set. Only a
                    // record fills in details, and every call signals so that the wait checks the
                    // operation state again.
                    if (eol == 0 && info)
                        q->details = SourceDetails{info->sample_spec, info->channel_map,
                                                   info->monitor_of_sink != PA_INVALID_INDEX};
                    q->connection->signal();
                },
                &query);
            if (!connection->wait_for(op)) fail("the sound server did not describe its default source in time");
            details = query.details;
        }
        if (!details || details->is_monitor) return nullptr;
        return std::make_unique<PulseDevice>(std::move(connection), std::move(source), *details);
    }

private:
    PulseOptions options_;
};

}  // namespace

// Nothing connects until default_input_device is called; the capture object holds only the
// options.
std::shared_ptr<AudioCapture> make_pulse_capture(PulseOptions options) {
    return std::make_shared<PulseCapture>(std::move(options));
}

}  // namespace quillora::platform::pulse

/*
 * Streams a catalogue model over HTTP into a '.part' file beside the target, then renames it into
 * place once its length checks pass. download_model holds the engine's download flag through
 * FlagGuard for the whole attempt. Its on_head and on_data callbacks open the part file and append
 * to it, emitting 'model-download' progress events after each 2 MiB and once at the end. PartFile
 * batches small writes in an 8 KiB buffer and turns system failures into exceptions.
 */
#include "local_stt/download.h"

#include "common/error.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/json.h"
#include "local_stt/engine.h"
#include "platform/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace quillora::local_stt {

namespace {

constexpr std::uint64_t progress_step = 2'097'152;  // 2 MiB between events
constexpr std::size_t buffer_size = 8'192;

// The temporary file, written through a fixed buffer. Failures throw OsError.
class PartFile {
public:
    explicit PartFile(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) common::throw_errno();
        buffer_.reserve(buffer_size);
    }
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(std::string_view data) {
        // A piece that keeps the buffer under 8192 bytes is only appended. Otherwise the buffer is
        // flushed first so bytes reach the file in order, and a piece of 8192 bytes or more is
        // written directly instead of being copied.
        if (buffer_.size() + data.size() < buffer_size) {
            buffer_.append(data);
            return;
        }
        flush();
        if (data.size() >= buffer_size)
            write_all(data);
        else
            buffer_.append(data);
    }
    void flush() {
        write_all(buffer_);
        buffer_.clear();
    }
    // fd_ is cleared before closing, so the destructor does not close the descriptor again, even
    // when close fails and throws.
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) common::throw_errno();
    }

private:
    void write_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                // A write interrupted by a signal is retried. Short writes loop until every byte
                // is out.
                if (errno == EINTR) continue;
                common::throw_errno();
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    std::string buffer_;
};

std::string status_error_text(int status, const std::string& url) {
    // Only called for statuses 400 to 599, so anything below 500 is a 4xx client error.
    const char* kind = status < 500 ? "client" : "server";
    return std::string("HTTP status ") + kind + " error (" + common::status_display(status) + ") for url (" + url + ")";
}

struct FlagGuard {
    LocalStt& engine;
    // Runs on every exit once begin_download has succeeded, throws included, so a failed attempt
    // does not leave the flag set.
    ~FlagGuard() { engine.end_download(); }
};

}  // namespace

std::uint64_t max_download_bytes(const ModelInfo& model) { return std::uint64_t{model.size_mb} * 1'500'000u; }

std::string model_download_url(std::string_view repo_base, std::string_view id) {
    return std::string(repo_base) + "/whisper.cpp/resolve/main/ggml-" + std::string(id) + ".bin";
}

std::string download_progress_json(std::string_view id, std::uint64_t downloaded, std::uint64_t total) {
    common::JsonWriter w;
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("downloaded");
    w.uint(downloaded);
    w.key("total");
    w.uint(total);
    w.end_object();
    return w.take();
}

void download_model(LocalStt& engine, common::HttpClient& http, platform::EventSink& events,
                    std::string_view repo_base, const std::string& id, const DownloadLimits& limits) {
    const ModelInfo* model = find_model(id);
    if (!model) throw std::runtime_error("Unknown model '" + id + "'");
    // A present file counts as done: no request is made, the flag is not taken and no event is
    // emitted.
    if (engine.model_file_present(id)) return;
    if (!engine.begin_download()) throw std::runtime_error("A download is already in progress");
    FlagGuard guard{engine};

    const auto dir = engine.models_dir();
    if (!dir) throw std::runtime_error("local speech models directory not initialized");
    // Cannot be nullopt here, because both catalogue ids pass model_id_allowed.
    const std::filesystem::path target = *model_path(*dir, id);
    std::filesystem::path part = target;
    // For example, 'ggml-base.bin' becomes 'ggml-base.part'.
    part.replace_extension("part");
    common::create_dirs(target.parent_path());

    common::HttpRequest request = common::http_get(model_download_url(repo_base, id));
    request.max_redirects = limits.max_redirects;
    request.redirects_https_only = true;
    request.low_speed_bytes = 1;
    request.low_speed_time = limits.stall_time;
    request.max_body_bytes = limits.max_bytes.value_or(max_download_bytes(*model));

    std::optional<PartFile> file;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    std::uint64_t reported = 0;
    common::HttpStreamHandler handler;
    handler.on_head = [&](const common::HttpHead& head) {
        // Throwing here happens before this callback opens the part file, so an error page's body
        // is not written to disk.
        if (head.status >= 400 && head.status <= 599)
            throw std::runtime_error(status_error_text(head.status, request.url));
        // Without a Content-Length, total stays 0. Both the progress events and the final length
        // check read 0 as an unknown length.
        total = head.content_length.value_or(0);
        file.emplace(part);
    };
    handler.on_data = [&](std::string_view piece) {
        file->write(piece);
        received += piece.size();
        // The test is strictly more than 2 MiB since the last event: reaching exactly 2,097,152
        // bytes emits nothing, and the next piece triggers the event.
        if (received - reported > progress_step) {
            events.emit_all("model-download", download_progress_json(id, received, total));
            reported = received;
        }
    };
    try {
        http.stream(request, handler);
    } catch (const common::BodyTooLarge& e) {
        // Nothing of it can be the model: no partial file is kept for a retry.
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        throw std::runtime_error("Download was stopped: the file is larger than expected (more than " +
                                 std::to_string(e.limit() / 1'000'000) + " MB)");
    }
    // An answer with no body still gets an empty part file, so flush, close and the checks below
    // run the same way. It then fails the minimum-length check.
    if (!file) file.emplace(part);  // an answer without a body
    file->flush();
    file->close();

    // Example: if 142,000,000 bytes are announced but 100,000,000 arrive, the file is rejected.
    // With no announced length, anything under 127,800,000 bytes for the 142 MB model is rejected.
    if ((total != 0 && received != total) || received < min_model_bytes(id)) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        throw std::runtime_error("Download was incomplete (" + std::to_string(received / 1'000'000) +
                                 " MB received); please try again");
    }
    // rename within one folder replaces the target atomically under POSIX, so the model path holds
    // either nothing or a file that passed the checks.
    if (std::rename(part.c_str(), target.c_str()) != 0) common::throw_errno();
    // The final event reports downloaded equal to total, so a listener sees completion even when
    // no length was announced.
    events.emit_all("model-download", download_progress_json(id, received, received));
}

}  // namespace quillora::local_stt

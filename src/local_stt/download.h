#pragma once
// Downloading an on-device model from the model repository into the models
// folder, one download at a time, with progress events to the pages.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::common {
class HttpClient;
}
namespace quillora::platform {
class EventSink;
}

namespace quillora::local_stt {

class LocalStt;
struct ModelInfo;

// The address of a model file: the repository base (the build constant
// model_repo) + "/whisper.cpp/resolve/main/ggml-{id}.bin".
std::string model_download_url(std::string_view repo_base, std::string_view id);

// The payload of "model-download": {"id":…,"downloaded":…,"total":…}.
std::string download_progress_json(std::string_view id, std::uint64_t downloaded, std::uint64_t total);

// The most a download of `model` may bring: its catalogue size × 1.5
// (size_mb × 1,500,000 bytes), well above the real file. A longer announced
// length is refused and a body that grows past it is stopped, so a broken or
// hostile server cannot fill the disk or leave a huge file as the model.
std::uint64_t max_download_bytes(const ModelInfo& model);

struct DownloadLimits {
    int max_redirects = 10;
    // A transfer that stays under 1 byte per second this long is abandoned
    // like a broken one, so a stalled server cannot hold the download flag.
    std::chrono::seconds stall_time{60};
    // In place of max_download_bytes (tests).
    std::optional<std::uint64_t> max_bytes{};
};

// The body of the command download_model. Answers normally when the model
// file is present (already, or after this download); otherwise throws an
// exception whose message is the text the page shows ("Unknown model 'x'",
// "A download is already in progress", "Download was incomplete (N MB
// received); please try again", "Download was stopped: the file is larger
// than expected (more than N MB)", the HTTP client's or the system's text).
void download_model(LocalStt& engine, common::HttpClient& http, platform::EventSink& events,
                    std::string_view repo_base, const std::string& id, const DownloadLimits& limits = {});

}  // namespace quillora::local_stt

#pragma once
// Downloading an on-device model from the model repository into the models
// folder, one download at a time, with progress events to the pages.

#include <chrono>
#include <cstdint>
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

// The address of a model file: the repository base (the build constant
// model_repo) + "/whisper.cpp/resolve/main/ggml-{id}.bin".
std::string model_download_url(std::string_view repo_base, std::string_view id);

// The payload of "model-download": {"id":…,"downloaded":…,"total":…}.
std::string download_progress_json(std::string_view id, std::uint64_t downloaded, std::uint64_t total);

struct DownloadLimits {
    int max_redirects = 10;
    // A transfer that stays under 1 byte per second this long is abandoned
    // like a broken one, so a stalled server cannot hold the download flag.
    std::chrono::seconds stall_time{60};
};

// The body of the command download_model. Answers normally when the model
// file is present (already, or after this download); otherwise throws an
// exception whose message is the text the page shows ("Unknown model 'x'",
// "A download is already in progress", "Download was incomplete (N MB
// received); please try again", the HTTP client's or the system's text).
void download_model(LocalStt& engine, common::HttpClient& http, platform::EventSink& events,
                    std::string_view repo_base, const std::string& id, const DownloadLimits& limits = {});

}  // namespace quillora::local_stt

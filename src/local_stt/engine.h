#pragma once
// The on-device speech engine: which model to use, the one loaded model kept
// in memory, and passes of whisper.cpp over 16 kHz mono samples.
//
// One LocalStt lives for the whole process (start-up makes it and hands it to
// the dictation, the commands and the exit handler); tests make their own.
// Create it with std::make_shared: preload threads keep it alive.

#include "common/runtime.h"
#include "local_stt/catalogue.h"
#include "local_stt/whisper_seam.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::settings {
struct Settings;
}

namespace quillora::local_stt {

// The total physical memory of this machine in GiB (sysinfo); 0 when the
// query fails.
double system_total_ram_gb();

// The logical processors this process may run on (its affinity mask); 0 when
// unknown.
unsigned usable_processors();

// How many processors other threads keep busy right now: the threads ready to
// run on the whole system, less the one asking (looked at a few times over
// 2 ms, the largest count).
unsigned busy_processors();

// The threads of a pass: those of pass_threads(processors), but no more than
// the processors that `busy` leaves free, and at least one. ggml's workers
// spin while they wait for each other, so a worker without a processor of
// its own stalls all the others.
int threads_for_pass(unsigned processors, unsigned busy);

// The end of a pass that was cancelled before or while it ran.
class PassCancelled : public std::runtime_error {
public:
    PassCancelled() : std::runtime_error("speech recognition cancelled") {}
};

class LocalStt : public std::enable_shared_from_this<LocalStt> {
public:
    // `ram_gb` is asked once, on first use of total_ram_gb(). `processors` is
    // the number of logical processors the system reports (0: unknown);
    // `busy` is asked right before each pass.
    explicit LocalStt(std::shared_ptr<WhisperBackend> backend,
                      std::function<double()> ram_gb = system_total_ram_gb,
                      unsigned processors = usable_processors(),
                      std::function<unsigned()> busy = busy_processors);
    LocalStt(const LocalStt&) = delete;
    LocalStt& operator=(const LocalStt&) = delete;

    // The models folder. Set once by start-up; a second call keeps the first.
    void set_models_dir(std::filesystem::path dir);
    std::optional<std::filesystem::path> models_dir() const;

    // Whether the model file of `id` is downloaded: a regular file of at least
    // the model's least size. False when the folder is not set or the id is
    // not allowed in a file name.
    bool model_file_present(std::string_view id) const;

    // The model id to use for a `local_model` setting ("auto", "base",
    // "small"; anything else means "base").
    std::string resolve_local_model(std::string_view local_model) const;

    // Total memory in GiB, measured once.
    double total_ram_gb() const;

    // The loaded model for `id`, loading it when the cache holds another (or
    // none). A "small" that fails to load falls back to a present "base",
    // cached under "small". Throws std::runtime_error with the user's text.
    std::shared_ptr<WhisperModel> model_cache_get(const std::string& id);

    // A new model from the file at `path`; throws with the user's text.
    std::shared_ptr<WhisperModel> load_whisper_model(const std::filesystem::path& path);

    // One pass: `fast` limits the encoder to the audio present. Answers the
    // joined segment texts (may be empty); throws with the user's text.
    // Once `cancel` is set the pass ends at its next step (or, still waiting
    // for its turn, as soon as it gets it) with PassCancelled.
    std::string run_whisper(const std::string& id, const std::vector<float>& samples, std::string_view language,
                            const std::vector<std::string>& prompt_words, bool fast,
                            const common::CancelToken& cancel = common::CancelToken());

    // The text of `samples` with model `id`, reading the language and the
    // dictionary words of `settings`: a fast pass, and a full pass when the
    // fast text repeats itself. Blocks; run it on the blocking pool.
    std::string local_transcribe(const std::string& id, const std::vector<float>& samples,
                                 const settings::Settings& settings,
                                 const common::CancelToken& cancel = common::CancelToken());

    // Loads the model that `settings` will use on a thread of its own, unless
    // the cloud engine is chosen and `cloud_allowed_now`. Returns at once.
    void warm_up_local_model(const settings::Settings& settings, bool cloud_allowed_now);

    // The body of the preload thread: loads `id` into the cache when its file
    // is present; a failure is only logged.
    void preload_model(const std::string& id);

    // The command that deletes a model file: drops a cached model of that id
    // first, then removes "ggml-{id}.bin" if anything is there. Throws with
    // "local speech models directory not initialized" or the system's text.
    void delete_model(const std::string& id);

    // Takes the cached model out and drops it (at exit).
    void release_model();

    // The id the cache holds a model for, if any.
    std::optional<std::string> cached_model_id() const;

    // Model download: true when this call took the flag (it was free).
    bool begin_download() { return !download_in_progress_.exchange(true); }
    void end_download() { download_in_progress_.exchange(false); }

private:
    std::filesystem::path model_file(std::string_view id) const;

    std::shared_ptr<WhisperBackend> backend_;
    unsigned processors_;
    std::function<unsigned()> busy_;

    std::function<double()> ram_query_;
    mutable std::once_flag ram_once_;
    mutable double ram_gb_ = 0.0;

    mutable std::mutex dir_mutex_;
    std::optional<std::filesystem::path> models_dir_;

    mutable std::mutex cache_mutex_;
    std::optional<std::pair<std::string, std::shared_ptr<WhisperModel>>> cache_;

    // Passes run one at a time in the whole process, each in its model's one
    // decoding state.
    std::mutex whisper_lock_;

    std::atomic<bool> download_in_progress_{false};
};

}  // namespace quillora::local_stt

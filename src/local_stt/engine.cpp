/*
 * Runs on-device speech recognition. It finds and checks model files in the models folder, keeps
 * one loaded model in a cache guarded by cache_mutex_, and runs decoding passes one at a time
 * under whisper_lock_ with a thread count fitted to the free processors. local_transcribe runs a
 * fast pass and repeats it at full size when needs_full_pass flags the text. warm_up_local_model
 * loads the model on a detached thread ahead of use. set_models_dir must be called before models
 * can be found, loaded or deleted.
 */
#include "local_stt/engine.h"

#include "common/error.h"
#include "common/log.h"
#include "common/unicode.h"
#include "local_stt/text.h"
#include "settings/settings.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace quillora::local_stt {

namespace {

constexpr const char* not_initialized = "local speech models directory not initialized";
constexpr const char* not_downloaded =
    "The on-device speech model isn't downloaded yet. Open Settings \u2192 General \u2192 Manage models and click "
    "Download (one time, free).";
constexpr const char* no_context = "Failed to create a new whisper context.";

// Maps the result codes of a full pass to the messages shown. Any other code is reported with its
// number.
std::string full_error_text(int code) {
    switch (code) {
        case -1: return "Failed to calculate the spectrogram for some reason.";
        case 7: return "Failed to run the encoder.";
        case 8: return "Failed to run the decoder.";
        default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
    }
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

double system_total_ram_gb() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0.0;
    // totalram counts units of mem_unit bytes. Dividing by 2^30 gives GiB, so 8 GiB of memory
    // reads as 8.0, and a failed call reads as 0.
    const double bytes = static_cast<double>(info.totalram) * static_cast<double>(info.mem_unit);
    return bytes / static_cast<double>(1ull << 30);
}

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, which can be fewer than the machine has.
    // hardware_concurrency is the fallback and may be 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

namespace {

// The fourth field of /proc/loadavg: "running/existing" scheduling entities
// at this instant, the reader included. 0 when it cannot be read.
unsigned running_now() {
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (!file) return 0;
    double one = 0, five = 0, fifteen = 0;
    unsigned running = 0;
    // '%u/' reads the number before the slash in the fourth field. For example, '0.50 0.40 0.30
    // 3/812 1234' gives 3. A short read gives 0.
    const int read = std::fscanf(file, "%lf %lf %lf %u/", &one, &five, &fifteen, &running);
    std::fclose(file);
    return read == 4 ? running : 0;
}

}  // namespace

unsigned busy_processors() {
    // The count changes from one instant to the next on a machine that
    // builds or compiles: the largest of three looks 1 ms apart, since too
    // many threads cost far more than too few.
    unsigned running = running_now();
    for (int look = 1; look < 3; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running = std::max(running, running_now());
    }
    // Example: a reading of 5 running means 4 others are busy, and a reading of 0 means none.
    return running > 0 ? running - 1 : 0;  // this thread is running too
}

int threads_for_pass(unsigned processors, unsigned busy) {
    const int threads = pass_threads(processors);
    if (processors == 0) return threads;  // nothing known to share out
    // At least 1 thread is always left. Example: 8 processors with 6 busy gives
    // min(pass_threads(8), 2), and 8 or more busy gives min(pass_threads(8), 1).
    const unsigned free = processors > busy ? processors - busy : 1;
    return std::min(threads, static_cast<int>(free));
}

LocalStt::LocalStt(std::shared_ptr<WhisperBackend> backend, std::function<double()> ram_gb, unsigned processors,
                   std::function<unsigned()> busy)
    : backend_(std::move(backend)), processors_(processors), busy_(std::move(busy)), ram_query_(std::move(ram_gb)) {}

void LocalStt::set_models_dir(std::filesystem::path dir) {
    std::lock_guard lock(dir_mutex_);
    // Only the first call takes effect. Later paths are ignored, so the folder cannot change under
    // a loaded model or a running download.
    if (!models_dir_) models_dir_ = std::move(dir);
}

std::optional<std::filesystem::path> LocalStt::models_dir() const {
    std::lock_guard lock(dir_mutex_);
    return models_dir_;
}

std::filesystem::path LocalStt::model_file(std::string_view id) const {
    // Callers have checked the folder and the id.
    return *model_path(*models_dir(), id);
}

bool LocalStt::model_file_present(std::string_view id) const {
    const auto dir = models_dir();
    if (!dir) return false;
    const auto path = model_path(*dir, id);
    if (!path) return false;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A file shorter than the catalogue minimum counts as absent, so a truncated file is offered
    // for download again instead of being loaded.
    return static_cast<std::uint64_t>(st.st_size) >= min_model_bytes(id);
}

std::string LocalStt::resolve_local_model(std::string_view local_model) const {
    if (local_model == "auto") {
        // Example: 7.5 GiB or more picks small, but if only base is downloaded, auto resolves to
        // base. Any value other than auto or small, including empty, resolves to base.
        const std::string pick = total_ram_gb() >= 7.5 ? "small" : "base";
        if (!model_file_present(pick) && model_file_present("base")) return "base";
        return pick;
    }
    if (local_model == "small") return "small";
    return "base";
}

double LocalStt::total_ram_gb() const {
    // The query runs at most once per engine. A missing query leaves 0, which makes auto pick
    // base.
    std::call_once(ram_once_, [&] { ram_gb_ = ram_query_ ? ram_query_() : 0.0; });
    return ram_gb_;
}

std::shared_ptr<WhisperModel> LocalStt::load_whisper_model(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The path bytes are handed to the backend as text, so a folder name that is not valid UTF-8
    // is refused before loading.
    if (!common::is_utf8(text)) throw std::runtime_error("model path is not valid UTF-8");
    std::shared_ptr<WhisperModel> model = backend_->load(text);
    if (!model)
        throw std::runtime_error(std::string("Could not load the speech model (") + no_context +
                                 "). Try downloading it again in Settings.");
    return model;
}

std::shared_ptr<WhisperModel> LocalStt::model_cache_get(const std::string& id) {
    std::lock_guard lock(cache_mutex_);
    // A cache hit skips the folder and file checks and returns the model already in memory.
    if (cache_ && cache_->first == id) return cache_->second;
    if (!models_dir()) throw std::runtime_error(not_initialized);
    if (!model_file_present(id)) throw std::runtime_error(not_downloaded);

    // Release the old model before loading, so two never sit in memory.
    cache_.reset();

    std::shared_ptr<WhisperModel> model;
    try {
        model = load_whisper_model(model_file(id));
    } catch (const std::exception& e) {
        // Falls back to base only for another id, and only when the base file is present.
        // Otherwise the original load error reaches the caller.
        if (id == "base" || !model_file_present("base")) throw;
        common::log_line("local_stt", id + " failed to load (" + common::error_chain(e) + "); using base");
        model = load_whisper_model(model_file("base"));
    }
    // The entry is stored under the requested id even when base was loaded in its place, so later
    // requests for that id get base without trying again.
    cache_.emplace(id, model);
    return model;
}

std::string LocalStt::run_whisper(const std::string& id, const std::vector<float>& samples, std::string_view language,
                                  const std::vector<std::string>& prompt_words, bool fast,
                                  const common::CancelToken& cancel) {
    if (cancel.cancelled()) throw PassCancelled();
    const std::vector<float> input = padded_samples(samples);
    std::shared_ptr<WhisperModel> model = model_cache_get(id);

    // whisper.cpp takes C strings: a NUL would silently cut the text short.
    if (holds_nul(language))
        throw std::runtime_error("speech recognition failed: the language setting contains a NUL character");
    for (const std::string& word : prompt_words)
        if (holds_nul(word))
            throw std::runtime_error("speech recognition failed: a dictionary word contains a NUL character");

    DecodeParams params;
    // An audio_ctx of 0 leaves the model's full context. The fast pass takes a value from
    // fast_audio_ctx for this input length.
    params.audio_ctx = fast ? fast_audio_ctx(input.size()) : 0;
    params.language = whisper_language(language);
    params.initial_prompt = prompt_text(prompt_words);
    const std::function<bool()> stop = [&cancel] { return cancel.cancelled(); };

    std::string text;
    {
        // Only one pass runs at a time per engine. The model state, the decoding and the segment
        // reading are all used under this lock.
        std::lock_guard pass(whisper_lock_);
        // Cancelled while it waited for its turn: the passes queued behind it
        // need not wait for it.
        if (cancel.cancelled()) throw PassCancelled();
        WhisperState* state = model->state();
        if (!state) throw std::runtime_error(std::string("speech model error: ") + no_context);
        // Counted now, while no other pass of ours runs.
        params.n_threads = threads_for_pass(processors_, busy_ ? busy_() : 0);
        const int result = state->full(params, input, stop);
        // Checked again after full, because the stop callback can end the pass early. A cancelled
        // pass throws PassCancelled and returns no text.
        if (cancel.cancelled()) throw PassCancelled();
        if (result != 0) throw std::runtime_error("speech recognition failed: " + full_error_text(result));
        const int n = state->n_segments();
        for (int i = 0; i < n; ++i) {
            // Segments the model rates more than 60% likely to contain no speech are dropped.
            if (state->segment_no_speech_prob(i) > 0.6f) continue;
            const char* raw = state->segment_text(i);
            if (!raw) throw std::runtime_error("Whisper returned a null pointer.");
            const std::string segment(common::trim_unicode(common::lossy_utf8(raw)));
            if (segment.empty()) continue;
            // Segments wholly in parentheses or brackets are skipped, so such annotations are not
            // added to the text.
            if (segment.front() == '(' && segment.back() == ')') continue;
            if (segment.front() == '[' && segment.back() == ']') continue;
            // Kept segments are joined by single spaces, and the whole text is trimmed once more.
            if (!text.empty()) text += ' ';
            text += segment;
        }
        text = std::string(common::trim_unicode(text));
    }
    return text;
}

std::string LocalStt::local_transcribe(const std::string& id, const std::vector<float>& samples,
                                       const settings::Settings& settings, const common::CancelToken& cancel) {
    std::vector<std::string> words;
    for (const settings::DictWord& entry : settings.dictionary) {
        // Blank dictionary entries are skipped, so they add nothing to the prompt.
        std::string word(common::trim_unicode(entry.word));
        if (!word.empty()) words.push_back(std::move(word));
    }
    std::string fast_text = run_whisper(id, samples, settings.stt_language, words, true, cancel);
    if (!needs_full_pass(fast_text)) return fast_text;
    common::log_line("local_stt", "repeated words in the fast pass; transcribing again at full size");
    // The full pass reuses the cached model and the same words; only audio_ctx differs.
    return run_whisper(id, samples, settings.stt_language, words, false, cancel);
}

void LocalStt::warm_up_local_model(const settings::Settings& settings, bool cloud_allowed_now) {
    // Nothing is preloaded when the cloud provider is selected and cloud use is allowed now.
    if (settings.stt_provider == settings::SttProvider::sarvam && cloud_allowed_now) return;
    std::string id = resolve_local_model(settings.local_model);
    try {
        // The thread holds a shared_ptr to the engine, so the engine outlives the preload.
        // shared_from_this throws when the engine is not owned by a shared_ptr, and thread
        // creation can throw too; both end in the log below.
        std::thread([self = shared_from_this(), id = std::move(id)] { self->preload_model(id); }).detach();
    } catch (const std::exception& e) {
        common::log_line("local_stt", "preload failed: " + common::error_chain(e));
    }
}

void LocalStt::preload_model(const std::string& id) {
    // A missing file is not an error here. The preload is skipped, and the next pass reports
    // not_downloaded.
    if (!model_file_present(id)) return;
    try {
        model_cache_get(id);
    } catch (const std::exception& e) {
        common::log_line("local_stt", "preload failed: " + common::error_chain(e));
    }
}

void LocalStt::delete_model(const std::string& id) {
    // Holding cache_mutex_ through the unlink keeps model_cache_get from loading this file while
    // it is being deleted.
    std::lock_guard lock(cache_mutex_);
    if (cache_ && cache_->first == id) cache_.reset();
    const auto dir = models_dir();
    if (!dir) throw std::runtime_error(not_initialized);
    // An id that cannot name a file in the folder names nothing there.
    const auto path = model_path(*dir, id);
    if (!path) return;
    struct stat st {};
    // Any stat failure, such as a file that is already gone, returns without error.
    if (::stat(path->c_str(), &st) != 0) return;
    if (::unlink(path->c_str()) != 0) throw common::OsError(errno);
}

void LocalStt::release_model() {
    std::optional<std::pair<std::string, std::shared_ptr<WhisperModel>>> taken;
    {
        std::lock_guard lock(cache_mutex_);
        // The entry is moved out under the lock and dropped when taken goes out of scope after the
        // unlock, so unloading does not hold up other cache users.
        taken.swap(cache_);
    }
}

std::optional<std::string> LocalStt::cached_model_id() const {
    std::lock_guard lock(cache_mutex_);
    if (!cache_) return std::nullopt;
    // This is the id the cache is keyed by, which after a fallback is the requested id, not base.
    return cache_->first;
}

}  // namespace quillora::local_stt

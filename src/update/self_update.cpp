#include "update/self_update.h"

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

namespace quillora::update {
namespace {

// Events are best effort: a page that cannot be reached changes nothing here.
void emit_main(platform::EventSink& events, std::string_view event, std::string payload) {
    try {
        events.emit_to("main", event, std::move(payload));
    } catch (...) {
        // Events are best effort (see above).
    }
}

}  // namespace

std::string update_info_json(const UpdateInfo& info) {
    common::JsonWriter w;
    w.begin_object();
    w.key("version");
    w.string(info.version);
    w.key("notes");
    w.string(info.notes);
    w.end_object();
    return w.take();
}

std::optional<UpdateRecord> UpdateState::pending() const {
    std::lock_guard lock(pending_lock_);
    return pending_;
}

void UpdateState::set_pending(std::optional<UpdateRecord> record) {
    std::optional<UpdateRecord> old;
    {
        std::lock_guard lock(pending_lock_);
        old.swap(pending_);
        pending_ = std::move(record);
    }
}

bool UpdateState::try_begin_install() {
    bool expected = false;
    return installing_.compare_exchange_strong(expected, true);
}

void UpdateState::end_install() { installing_.store(false); }

std::optional<UpdateInfo> check_for_update(const UpdaterConfig& config, UpdateState& state) {
    Updater updater(config);
    std::optional<UpdateRecord> record = updater.check();
    if (!record) {
        state.set_pending(std::nullopt);
        return std::nullopt;
    }
    UpdateInfo info{record->version, record->notes.value_or("")};
    state.set_pending(std::move(record));
    return info;
}

void update_check_loop(const UpdaterConfig& config, UpdateState& state, platform::EventSink& events,
                       const LoopSleep& sleep) {
    // Such a build has nothing to check: every check would fail the same way,
    // and the pages already say that updates are off.
    if (!updates_set_up(config)) return;
    if (!sleep(first_check_delay)) return;
    while (true) {
        try {
            if (auto info = check_for_update(config, state))
                emit_main(events, "update-available", update_info_json(*info));
        } catch (...) {
            common::log_line("update", "check failed: " + common::error_chain(std::current_exception()));
        }
        if (!sleep(check_interval)) return;
    }
}

common::JoinHandle<void> spawn_update_check_loop(common::Runtime& runtime, UpdaterConfig config, UpdateState& state,
                                                 platform::EventSink& events) {
    return runtime.spawn([config = std::move(config), &state, &events](const common::CancelToken& token) {
        update_check_loop(config, state, events, [&](std::chrono::seconds d) { return token.sleep_for(d); });
    });
}

bool updates_set_up(const UpdaterConfig& config) {
    try {
        Updater updater(config);
        return true;
    } catch (const UpdateError&) {
        return false;
    }
}

std::string check_update(const UpdaterConfig& config, UpdateState& state) {
    auto info = check_for_update(config, state);
    return info ? update_info_json(*info) : "null";
}

void install_update(const UpdaterConfig& config, UpdateState& state, platform::EventSink& events,
                    const std::filesystem::path& data_dir) {
    // Two installs at once would download twice and race to replace and start
    // the program; the second one is refused instead.
    if (!state.try_begin_install()) throw UpdateError("An update is already being installed.");
    struct Release {
        UpdateState& state;
        ~Release() { state.end_install(); }
    } release{state};

    Updater updater(config);
    std::optional<UpdateRecord> record = state.pending();
    if (!record) {
        // Checked directly, so what this finds is not kept as pending.
        record = updater.check();
        if (!record) throw UpdateError("Quillora is already up to date.");
    }

    std::uint64_t received = 0;  // of this call only
    StagedPackage package = updater.download(
        *record,
        [&](std::size_t piece, std::optional<std::uint64_t> total) {
            received += piece;
            if (total && *total != 0)
                emit_main(events, "update-progress",
                          common::format_f64(static_cast<double>(received) / static_cast<double>(*total)));
        },
        [&] {
            if (!data_dir.empty()) write_update_marker(data_dir);
        });

    updater.install(std::move(package));
    // install ends the process once the new program runs; should it ever come
    // back, become the new program in place.
    restart_program(updater.executable());
}

void write_update_marker(const std::filesystem::path& folder) {
    try {
        common::create_dirs(folder);
    } catch (...) {
            // The write below then fails as well.
    }
    try {
        common::write_file_atomic(folder / "updating", "");
    } catch (...) {
            // Without the marker the update still goes on.
    }
}

}  // namespace quillora::update

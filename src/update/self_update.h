#pragma once
// Keeping the program current: the periodic check, the pending release, the
// two page commands and the marker left for the next start.
//
// Start-up builds one UpdateState and an UpdaterConfig from the build's
// endpoint, key and version, and spawns the periodic check with
// spawn_update_check_loop. The dispatcher runs check_update and install_update
// as asynchronous commands with the same state.

#include "common/runtime.h"
#include "platform/events.h"
#include "update/updater.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quillora::update {

// What the pages learn about an available release.
struct UpdateInfo {
    std::string version;
    std::string notes;  // "" when the release has none
    bool operator==(const UpdateInfo&) const = default;
};

// {"version":"…","notes":"…"}
std::string update_info_json(const UpdateInfo& info);

// Process-wide self-update state, created once at start-up.
class UpdateState {
public:
    // A copy of the release the last completed check found, if any.
    std::optional<UpdateRecord> pending() const;
    void set_pending(std::optional<UpdateRecord> record);

    // Keeps installs apart: answers false while another install runs.
    bool try_begin_install();
    void end_install();

private:
    mutable std::mutex pending_lock_;  // held only to copy or replace the slot
    std::optional<UpdateRecord> pending_;
    std::atomic<bool> installing_{false};
};

// Builds the updater and checks. A release found replaces the pending one and
// is answered; none found empties the slot; a failure throws and leaves the
// slot as it was.
std::optional<UpdateInfo> check_for_update(const UpdaterConfig& config, UpdateState& state);

// Waits for the given time; answers false when the loop should end instead.
using LoopSleep = std::function<bool(std::chrono::seconds)>;

inline constexpr std::chrono::seconds first_check_delay{20};
inline constexpr std::chrono::seconds check_interval{21'600};

// The periodic check: 20 s after it starts, then 21,600 s after each check
// ends. A found release is sent to window "main" as "update-available"; a
// failure writes "[update] check failed: " and the error with its causes to
// standard error. Runs until `sleep` answers false (in production: never). In
// a build that cannot update itself (updates_set_up) it ends at once, silently.
void update_check_loop(const UpdaterConfig& config, UpdateState& state, platform::EventSink& events,
                       const LoopSleep& sleep);

// Starts update_check_loop on the runtime; `state` and `events` must outlive
// it. The handle may be dropped, but the runtime's destructor joins its pools:
// whoever destroys the runtime before the process ends must cancel the loop
// first (a wait ends at once, a check in flight within its time-out).
common::JoinHandle<void> spawn_update_check_loop(common::Runtime& runtime, UpdaterConfig config, UpdateState& state,
                                                 platform::EventSink& events);

// Whether this build can update itself at all (an https endpoint and a
// readable public key). Without that every check and install fails with
// "Updates aren't set up in this build.", so the pages offer neither.
bool updates_set_up(const UpdaterConfig& config);

// The command check_update: the UpdateInfo as JSON, or "null" when no newer
// release exists. Throws the failure, whose what() is the message to answer.
std::string check_update(const UpdaterConfig& config, UpdateState& state);

// The command install_update: downloads the pending release (or checks for one
// when none is pending) with "update-progress" events to window "main", leaves
// the marker in `data_dir` (none when it is empty) once the package has
// arrived, and installs it, which ends the process. Returns only by throwing:
// "Quillora is already up to date.", "An update is already being installed.",
// or the failure of a step, whose what() is the message to answer.
void install_update(const UpdaterConfig& config, UpdateState& state, platform::EventSink& events,
                    const std::filesystem::path& data_dir);

// Creates `folder` and writes the empty file "updating" in it; failures are
// ignored.
void write_update_marker(const std::filesystem::path& folder);

}  // namespace quillora::update

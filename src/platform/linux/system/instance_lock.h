#pragma once
// One running copy per user and display on Linux: flock(2) on a lock file in
// the user's runtime folder (the kernel drops the lock when its holder ends,
// also by a crash), and a Unix socket beside it on which the holder takes
// "show" requests from later starts of the same user only.

#include "platform/single_instance.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillora::platform::posix {

// The display's part of the file names: the X display name without its screen
// number (":0.0" and ":0" are one display, and "unix:0" is ":0"), with every
// byte outside [A-Za-z0-9.:_-] written as %XX; "none" without a display.
std::string display_key(const char* display);

class InstanceLock : public SingleInstance {
public:
    // For this user and $DISPLAY, in common::runtime_folder(app_id,
    // $XDG_RUNTIME_DIR): private to the user, not a link.
    explicit InstanceLock(std::string app_id);

    // The folder, asked at each use (throws when there is no usable one), and
    // the key: the files are instance-<key>.lock and instance-<key>.sock.
    std::function<std::filesystem::path()> folder;
    std::string key;
    // How long ask_to_show waits for the holder's answer. A request still
    // unanswered then is left in the holder's queue and counts as taken.
    std::chrono::milliseconds answer_limit{5000};

    // Takes the lock without waiting, then listens on the socket (a socket
    // file left by a copy that crashed is replaced). Throws common::OsError
    // (nested under the folder's error) when the lock cannot be tried; a
    // socket that cannot be set up is reported by the claim's serve().
    std::unique_ptr<InstanceClaim> claim() override;
    // Sends "show" and waits for "ok". False when nobody listens on the
    // socket or the holder closed without answering.
    bool ask_to_show() override;
};

}  // namespace quillora::platform::posix

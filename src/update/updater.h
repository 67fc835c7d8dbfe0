#pragma once
// The self-updater: reads the release manifest, downloads the package it
// names, checks the package's minisign signature and installs it over the
// running executable.
//
// The manifest is one JSON object:
//   {"version": "0.2.5", "notes": "..." (optional, null allowed),
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// The platform key is "linux-" and the machine name of uname(2). `signature`
// is the base64 of a whole minisign signature text whose trusted comment is
// exactly "quillora {version} {platform}", so a signed package cannot be
// offered under another version or for another platform. Only a version
// strictly newer than the running one is an update.

#include "update/fetch.h"
#include "update/signature.h"
#include "update/version.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::update {

// A failure of the self-update, with a user-facing message; causes are nested.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Settings of the updater's own making. Production code leaves them as they
// are; tests point the executable at a copy and admit plain-http loopback
// servers.
struct UpdaterOptions {
    bool allow_http_loopback = false;
    // The executable that an install replaces and starts; empty: the running
    // program.
    std::filesystem::path executable;
    std::chrono::milliseconds check_timeout{30'000};
    std::chrono::milliseconds download_timeout{20 * 60'000};
    // The largest package taken, announced or received: far above any real
    // release, so a broken or hostile server cannot fill the disk.
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;  // 512 MiB
};

// The largest release manifest read.
inline constexpr std::uint64_t max_manifest_bytes = 1 << 20;  // 1 MiB

// What the updater is built from: the build's manifest address and public key
// (base64 of the two-line key text) and the running version.
struct UpdaterConfig {
    std::string endpoint;
    std::string pubkey;
    std::string current_version;
    UpdaterOptions options;
};

// A downloaded package in a new file of its own beside the executable (mode
// 0600, so nobody else can change it before the install), not yet installed.
// The file is removed when the object goes away, unless install took it.
class StagedPackage {
public:
    StagedPackage(StagedPackage&& other) noexcept;
    StagedPackage& operator=(StagedPackage&& other) = delete;
    StagedPackage(const StagedPackage&) = delete;
    StagedPackage& operator=(const StagedPackage&) = delete;
    ~StagedPackage();

    const std::filesystem::path& path() const { return path_; }

private:
    friend class Updater;
    StagedPackage(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    // Appends to the file; throws UpdateError ("Couldn't install the
    // update: {system text}").
    void write(std::string_view bytes);

    std::filesystem::path path_;
    int fd_ = -1;
    bool kept_ = false;  // renamed into place: nothing to remove
};

// An available release, as the check found it.
struct UpdateRecord {
    std::string version;
    std::optional<std::string> notes;
    std::string url;        // of the package
    std::string signature;  // base64 of the minisign signature text
    std::string platform;   // the manifest key it was found under
    // Request settings of the download.
    std::vector<Header> headers;
    std::chrono::milliseconds timeout{0};
    std::optional<std::string> proxy;
};

// "linux-" and the machine name of this system, e.g. "linux-x86_64".
std::string current_platform();

// The trusted comment a package of `version` for `platform` must carry.
std::string trusted_comment_for(std::string_view version, std::string_view platform);

// Reads a manifest text: the release for `platform` when it is newer than
// `current`, nullopt when there is no entry for the platform or the release is
// not newer. Throws common::JsonError or VersionError for an unreadable
// manifest. The record's request settings are left at their defaults.
std::optional<UpdateRecord> read_manifest(std::string_view text, const Version& current, std::string_view platform);

class Updater {
public:
    // Throws UpdateError("Updates aren't set up in this build.") when the
    // endpoint or the key is empty or unreadable.
    explicit Updater(const UpdaterConfig& config);

    // Fetches the manifest. Answers the newer release or nullopt; throws
    // UpdateError for a failed exchange, a failing status or an unreadable
    // manifest (one past max_manifest_bytes included).
    std::optional<UpdateRecord> check() const;

    // Called after each piece of the package with the piece's length and the
    // announced total (the Content-Length, when the server sent one).
    using Progress = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

    // Streams the package into a new file beside the executable, calls
    // `on_finish` once the body has ended, then checks the signature over the
    // file. Answers the staged package; throws UpdateError ("Download request
    // failed with status: 404 Not Found", "Couldn't download the update" for
    // a failed exchange or a package past max_package_bytes, "The update's
    // signature doesn't match", "Couldn't install the update: {system text}"
    // when the file cannot be made or written), after which no file is left.
    StagedPackage download(const UpdateRecord& record, const Progress& on_progress,
                           const std::function<void()>& on_finish) const;

    // Makes the staged package executable (mode 0755, flushed to disk),
    // renames it over the executable, starts it in a session of its own
    // without arguments, and ends this process with exit code 0. Returns only
    // by throwing UpdateError ("Couldn't install the update: {system text}"),
    // after which the program goes on as before.
    void install(StagedPackage package) const;

    // The executable that install replaces.
    std::filesystem::path executable() const;

private:
    UpdaterConfig config_;
    PublicKey key_;
    Version current_;
    std::string platform_;
    UpdateClient client_;
};

// Replaces the process image with `executable`, started without arguments.
// Returns only by throwing UpdateError.
[[noreturn]] void restart_program(const std::filesystem::path& executable);

}  // namespace quillora::update

/*
 * Carries a self-update from check to restart. The Updater constructor validates the configured
 * endpoint and key. check fetches the manifest for read_manifest, which keeps this platform's
 * entry only when it is newer. download streams that entry's package into a StagedPackage file
 * beside the executable and verifies its signature over a read-only mapping. install flushes the
 * file, renames it over the executable and starts it before ending this process. StagedPackage
 * holds the file's descriptor and removes the file on destruction until install has renamed it.
 */
#include "update/updater.h"

#include "common/error.h"
#include "common/json.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace quillora::update {
namespace {

using common::JsonError;
using common::JsonValue;

const char* const not_set_up = "Updates aren't set up in this build.";

// Every file-system and spawn failure of download and install ends here, with the errno or spawn
// result as the cause text.
[[noreturn]] void install_failed(int code) {
    throw UpdateError("Couldn't install the update: " + common::os_error_text(code));
}

// Closes the descriptor it still holds.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The staged file, mapped read-only for the signature check, so a package of
// hundreds of MiB is never copied into memory of our own.
class MappedFile {
public:
    // An empty file is never mapped, since mmap rejects a zero length; bytes then answers an empty
    // view.
    explicit MappedFile(int fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0) install_failed(errno);
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ == 0) return;
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data_ == MAP_FAILED) install_failed(errno);
    }
    ~MappedFile() {
        if (size_ != 0) ::munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view bytes() const {
        return size_ == 0 ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_);
    }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// The program is started as if from scratch: its own session, default signal
// handling and an empty signal mask (this thread may have blocked signals that
// the new program must receive), and none of our descriptors.
void spawn_detached(const std::filesystem::path& exe) {
    // The attribute calls only fill the structures; the SETSID, SETSIGMASK and SETSIGDEF flags are
    // what make posix_spawn apply them. Closing every descriptor from 3 upward keeps the three
    // standard streams.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string path = exe.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) install_failed(rc);
}

}  // namespace

std::string current_platform() {
    struct utsname u;
    if (::uname(&u) != 0) return "linux-unknown";
    return std::string("linux-") + u.machine;
}

std::string trusted_comment_for(std::string_view version, std::string_view platform) {
    // Example: version 0.2.5 on linux-x86_64 gives "quillora 0.2.5 linux-x86_64".
    return "quillora " + std::string(version) + " " + std::string(platform);
}

std::optional<UpdateRecord> read_manifest(std::string_view text, const Version& current, std::string_view platform) {
    JsonValue root = common::parse_json(text);
    common::RecordReader manifest(root, "a release manifest", {"version", "notes", "platforms"});
    UpdateRecord record;
    record.version = common::read_string(manifest.require("version"));
    // The version is parsed before the platform lookup, so a malformed version throws even when
    // the manifest has no entry for this platform.
    Version offered = parse_version(record.version);
    if (const JsonValue* notes = manifest.get("notes"); notes && !notes->is_null())
        record.notes = common::read_string(*notes);

    const JsonValue& platforms = manifest.require("platforms");
    if (!platforms.is_object()) common::fail_invalid_type(platforms, "a map");
    // Only this platform's entry is read; entries for others may take any form.
    common::RecordReader by_platform(platforms, "a map", {platform});
    const JsonValue* entry = by_platform.get(platform);
    if (!entry) return std::nullopt;
    common::RecordReader fields(*entry, "a platform entry", {"url", "signature"});
    record.url = common::read_string(fields.require("url"));
    record.signature = common::read_string(fields.require("signature"));
    record.platform = std::string(platform);

    // Equal or older releases give nullopt: with 0.2.5 running, 0.2.5 and 0.2.5-rc.1 are refused,
    // while 0.2.6-rc.1 is taken.
    if (compare_versions(offered, current) <= 0) return std::nullopt;
    return record;
}

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), kept_(other.kept_) {
    // The moved-from object neither closes the descriptor nor removes the file, so cleanup stays
    // with the new owner.
    other.fd_ = -1;
    other.kept_ = true;
}

StagedPackage::~StagedPackage() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
}

void StagedPackage::write(std::string_view bytes) {
    // write may store fewer bytes than asked, so the loop advances by what was written and retries
    // an interrupted call.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            install_failed(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

Updater::Updater(const UpdaterConfig& config)
    : config_(config),
      client_(FetchOptions{"Quillora-Updater/" + config.current_version, config.options.allow_http_loopback}) {
    // An empty endpoint or key, an address refused by address_allowed, an unreadable key or an
    // unparsable running version all become the same user-facing message, with the cause nested.
    try {
        if (config.endpoint.empty() || config.pubkey.empty() ||
            !address_allowed(config.endpoint, config.options.allow_http_loopback))
            throw UpdateError("no https update endpoint or no public key is configured");
        key_ = read_public_key(config.pubkey);
        current_ = parse_version(config.current_version);
    } catch (const std::exception&) {
        std::throw_with_nested(UpdateError(not_set_up));
    }
    platform_ = current_platform();
}

std::optional<UpdateRecord> Updater::check() const {
    FetchRequest request;
    request.url = config_.endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = config_.options.check_timeout;
    request.max_body_bytes = max_manifest_bytes;
    std::string body;
    try {
        client_.get(
            request,
            [](const FetchHead& head) {
                if (head.status < 200 || head.status > 299)
                    throw UpdateError("Update check failed with status: " + status_display(head.status));
            },
            [&](std::string_view piece) { body.append(piece); });
    } catch (const UpdateError&) {
        throw;
    } catch (const common::BodyTooLarge&) {
        std::throw_with_nested(UpdateError("The release manifest is unreadable"));
    } catch (const std::exception&) {
        std::throw_with_nested(UpdateError("Couldn't reach the update server"));
    }
    std::optional<UpdateRecord> record;
    try {
        record = read_manifest(body, current_, platform_);
    } catch (const std::exception&) {
        std::throw_with_nested(UpdateError("The release manifest is unreadable"));
    }
    // read_manifest leaves the request settings at their defaults, so the download timeout is
    // filled in here.
    if (record) record->timeout = config_.options.download_timeout;
    return record;
}

StagedPackage Updater::download(const UpdateRecord& record, const Progress& on_progress,
                                const std::function<void()>& on_finish) const {
    FetchRequest request;
    request.url = record.url;
    request.headers = record.headers;
    bool has_accept = false;
    // Header names compare case-insensitively: a caller's "ACCEPT" also suppresses the default
    // Accept header.
    for (const auto& h : request.headers) {
        std::string name = h.name;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        has_accept = has_accept || name == "accept";
    }
    if (!has_accept) request.headers.push_back({"Accept", "application/octet-stream"});
    request.timeout = record.timeout.count() > 0 ? record.timeout : config_.options.download_timeout;
    request.proxy = record.proxy;
    request.max_body_bytes = config_.options.max_package_bytes;

    // A fresh, unpredictable name in the executable's own folder, created
    // exclusively: the rename stays on one file system, and nobody else's file
    // is ever written through.
    const auto exe = executable();
    // Example: for /opt/q/quillora the template is /opt/q/.quillora.update-XXXXXX. mkostemp
    // replaces the six X's and creates the file exclusively with mode 0600, and O_CLOEXEC keeps
    // the descriptor out of spawned programs.
    std::string staged = (exe.parent_path() / ("." + exe.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkostemp(staged.data(), O_CLOEXEC);
    if (fd < 0) install_failed(errno);
    // From here on, any throw destroys package, which closes and unlinks the staged file.
    StagedPackage package(staged, fd);

    std::optional<std::uint64_t> total;
    try {
        client_.get(
            request,
            [&](const FetchHead& h) {
                if (h.status < 200 || h.status > 299)
                    throw UpdateError("Download request failed with status: " + status_display(h.status));
                total = h.content_length;
            },
            [&](std::string_view piece) {
                package.write(piece);
                if (on_progress) on_progress(piece.size(), total);
            });
    } catch (const UpdateError&) {
        throw;
    } catch (const std::exception&) {
        // A failed exchange, a package past the bound, or no memory left: the
        // library's own text is only the cause.
        std::throw_with_nested(UpdateError("Couldn't download the update"));
    }
    // on_finish runs once the body has ended, before the signature check over the whole file.
    if (on_finish) on_finish();
    const MappedFile file(package.fd_);
    try {
        // The expected trusted comment names the record's version and platform, so a correctly
        // signed package offered under another version or platform still fails.
        verify_signature(key_, file.bytes(), record.signature, trusted_comment_for(record.version, record.platform));
    } catch (const SignatureError&) {
        std::throw_with_nested(UpdateError("The update's signature doesn't match"));
    }
    return package;
}

std::filesystem::path Updater::executable() const {
    if (!config_.options.executable.empty()) return config_.options.executable;
    std::error_code ec;
    // A failure to read the link becomes an install failure carrying the system's error text.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) install_failed(ec.value());
    // After our file was replaced by someone else the link names the old,
    // unlinked inode; the program still belongs at its path.
    std::string text = path.string();
    constexpr std::string_view deleted = " (deleted)";
    // Example: "/opt/q/quillora (deleted)" becomes "/opt/q/quillora".
    if (text.ends_with(deleted)) path = text.substr(0, text.size() - deleted.size());
    return path;
}

void Updater::install(StagedPackage package) const {
    const auto exe = executable();
    // Mode and fsync are applied while the file still has its hidden name, so the executable's
    // name only ever points at complete, executable content.
    if (::fchmod(package.fd_, 0755) != 0) install_failed(errno);
    if (::fsync(package.fd_) != 0) install_failed(errno);
    // The descriptor is taken out of package before closing, so its destructor never closes it a
    // second time, even when close fails.
    int fd = package.fd_;
    package.fd_ = -1;
    if (::close(fd) != 0) install_failed(errno);
    // rename replaces the executable in one step because the staged file sits in the same folder;
    // until the rename succeeds, package still removes the staged file on failure.
    if (::rename(package.path_.c_str(), exe.c_str()) != 0) install_failed(errno);
    package.kept_ = true;
    if (Fd dir{::open(exe.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.fd >= 0)
        ::fsync(dir.fd);  // the rename itself; a failure here changes nothing we could act on

    // If spawning fails, kept_ is already set, so the new executable stays in place and the error
    // reaches the caller. _exit skips this process's destructors and atexit handlers.
    spawn_detached(exe);
    ::_exit(0);
}

// execv returns only on failure, with errno set, and that error is reported below.
void restart_program(const std::filesystem::path& executable) {
    std::string path = executable.string();
    char* argv[] = {path.data(), nullptr};
    ::execv(path.c_str(), argv);
    throw UpdateError("Couldn't restart Quillora: " + common::os_error_text(errno));
}

}  // namespace quillora::update

/*
 * Turns starting at login on or off through an XDG autostart entry: its path comes from
 * $XDG_CONFIG_HOME or else $HOME/.config, and its text is a desktop entry whose Exec line quotes
 * the running executable, resolved through /proc/self/exe. enabled() only checks that the file
 * exists; set_enabled() writes it atomically or removes it, reporting failures nested under
 * startup_setting_error.
 */
#include "platform/linux/system/xdg_autostart.h"

#include "common/error.h"
#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace quillora::platform::xdg {

namespace {

[[noreturn]] void fail_startup_setting() { throw std::runtime_error(std::string(startup_setting_error)); }

// An empty or relative value counts as unset.
bool absolute(const char* value) { return value != nullptr && value[0] == '/'; }

bool file_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path(const char* xdg_config_home, const char* home) {
    std::filesystem::path config;
    if (absolute(xdg_config_home))
        config = xdg_config_home;
    else if (absolute(home))
        config = std::filesystem::path(home) / ".config";
    else
        return std::nullopt;
    return config / "autostart" / autostart_file_name;
}

std::string autostart_entry(std::string_view executable) {
    // First the quoting layer of Exec (inside double quotes, " ` $ and \ take
    // a backslash), then the string layer of the file (every backslash
    // doubled) and the field codes (% written %%).
    std::string quoted = "\"";
    for (const char c : executable) {
        const auto u = static_cast<unsigned char>(c);
        // Control bytes are refused: a newline, for one, would end the Exec line early.
        if (u < 0x20 || u == 0x7f) fail_startup_setting();
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string exec;
    // For example /opt/a$b becomes "/opt/a\$b" after the first loop, then "/opt/a\\$b" here, and
    // /x%y becomes "/x%%y".
    for (const char c : quoted) {
        if (c == '\\')
            exec += "\\\\";
        else if (c == '%')
            exec += "%%";
        else
            exec += c;
    }
    return "[Desktop Entry]\nType=Application\nName=Quillora\nExec=" + exec + " --autostart\n";
}

std::filesystem::path executable_from_link(std::string target) {
    constexpr std::string_view deleted = " (deleted)";
    // A link to a replaced file ends in " (deleted)"; when a file now exists at the stripped path,
    // that one is used, and the size check keeps a bare " (deleted)" from becoming empty.
    if (target.size() > deleted.size() && target.ends_with(deleted)) {
        std::string replaced = target.substr(0, target.size() - deleted.size());
        if (file_exists(replaced)) return replaced;
    }
    if (!file_exists(target)) throw common::OsError(ENOENT);
    return target;
}

std::filesystem::path launch_executable() {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
        if (n < 0) common::throw_errno();
        // A result that fills the buffer may be cut short, so the buffer doubles (256, 512, ...)
        // until the link is shorter than it.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    return executable_from_link(std::move(target));
}

bool XdgAutostart::enabled() const {
    try {
        const auto path = entry_path();
        return path && file_exists(*path);
    } catch (const std::exception&) {
        return false;
    }
}

void XdgAutostart::set_enabled(bool enabled) {
    std::optional<std::filesystem::path> path;
    try {
        path = entry_path();
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error(std::string(startup_setting_error)));
    }

    if (!enabled) {
        if (!path) return;  // no autostart folder: no entry to remove
        if (::unlink(path->c_str()) == 0) return;
        // Only an entry that is not there counts as nothing to do.
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) return;
        try {
            throw common::OsError(code);
        } catch (const std::exception&) {
            std::throw_with_nested(std::runtime_error(std::string(startup_setting_error)));
        }
    }

    // Resolved before the missing-folder check, so a failed lookup surfaces with its own error.
    const std::filesystem::path program = executable();  // its own error text
    const std::string entry = autostart_entry(program.native());
    if (!path) fail_startup_setting();
    try {
        // Makes the autostart folder when it does not exist yet.
        common::create_dirs(path->parent_path());
        common::write_file_atomic(*path, entry);
    } catch (const std::exception&) {
        std::throw_with_nested(std::runtime_error(std::string(startup_setting_error)));
    }
}

}  // namespace quillora::platform::xdg

#pragma once
// Release versions as the update server writes them: semantic versions
// (major.minor.patch, an optional pre-release after "-", optional build
// metadata after "+"), ordered by semantic-version precedence.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::update {

class VersionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; empty for a release
    // Build metadata is read but takes no part in the order.
};

// Parses a whole version text. Numbers have no leading zeros and fit in 64
// bits; identifiers are non-empty runs of [0-9A-Za-z-]. Throws VersionError
// ("invalid version `x`").
Version parse_version(std::string_view text);

// Precedence: negative when a comes before b, 0 when equal, positive after.
// A pre-release comes before its release; build metadata is ignored.
int compare_versions(const Version& a, const Version& b);

}  // namespace quillora::update

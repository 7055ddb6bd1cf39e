#pragma once
// Versions as the update feed and the build write them: "MAJOR.MINOR.PATCH", an optional
// "-prerelease" and an optional "+build", ordered as semantic versioning orders them.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated pre-release identifiers; empty for a release. The build part is not
  // kept: it never decides the order.
  std::vector<std::string> prerelease;
};

// None for anything else: a missing part, a leading zero, a sign, a "v", white space, an
// empty identifier, a character outside [0-9A-Za-z-] in the pre-release or build part.
std::optional<Version> parse_version(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);

// Whether `offered` comes after `current`. Either one that is not a version answers false,
// so that a feed that cannot be read never offers an update.
bool is_newer(std::string_view offered, std::string_view current);

}  // namespace updater

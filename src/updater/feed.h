#pragma once
// The update feed: one JSON object naming the newest release and, per platform, where its
// package is and the package's signature.
//
//   {"version": "1.1.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>"}}}
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/updater.h"

namespace updater {

// The key of this build's platform in "platforms".
#if defined(__x86_64__)
inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view PLATFORM_KEY = "linux-aarch64";
#else
inline constexpr std::string_view PLATFORM_KEY = "linux-unknown";
#endif

// The longest feed that is read.
inline constexpr std::size_t MAX_FEED = 1024 * 1024;

// Reads the feed with the strict reader. None when it holds no entry for `platform_key`;
// a failure when it is not the object above (a version that is not a semantic version, a
// package address that is not https, a missing or mistyped field).
std::expected<std::optional<platform::UpdateRecord>, std::string> read_feed(
    std::string_view body, std::string_view platform_key = PLATFORM_KEY);

}  // namespace updater

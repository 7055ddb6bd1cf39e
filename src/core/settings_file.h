#pragma once
// The reading of the user's settings files at start. What a name points at is the user's
// choice, and links are followed (settings kept in a folder of one's own); but a FIFO, a
// device, a folder or a huge file must not hold up or flood the start: each is a file that
// cannot be read.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace core {

inline constexpr std::size_t SETTINGS_FILE_LIMIT = 1024 * 1024;

struct SettingsReadFailure {
  enum class Kind {
    missing,     // no entry of that name
    unreadable,  // there, but not a regular file of at most SETTINGS_FILE_LIMIT bytes to read
  };
  Kind kind;
  std::string text;  // why, for a line on the error stream
};

// The whole of `file`. Opened without blocking; only a regular file of at most
// SETTINGS_FILE_LIMIT bytes is read, and a read that finds more (the file grew, or says it
// is smaller than it is) is refused. A link whose target is missing is unreadable, not missing.
std::expected<std::string, SettingsReadFailure> read_settings_file(
    const std::filesystem::path& file);

}  // namespace core

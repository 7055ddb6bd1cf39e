#pragma once
// The app lock's shared state, its settings file "app-lock.json" and the status record the
// page receives.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app.h"
#include "core/locked.h"
#include "platform/framework.h"
#include "platform/clock.h"

namespace applock {

inline constexpr std::array<std::uint32_t, 6> CHOICES = {1, 2, 5, 15, 30, 60};
inline constexpr std::uint32_t DEFAULT_MINUTES = 5;

// The nearest choice; a tie goes to the smaller one.
std::uint32_t snap(std::uint32_t minutes);

struct Config {
  bool enabled = false;
  std::uint32_t minutes = DEFAULT_MINUTES;

  struct ParseError {
    std::string text;
  };
  static std::expected<Config, ParseError> parse(std::string_view text);
  // The file's bytes as written: two-space indentation, "enabled" then "minutes", one
  // trailing line feed.
  std::string to_file_text() const;
  bool operator==(const Config&) const = default;
};

// The configuration folder joined with "app-lock.json"; none when it cannot be resolved.
std::optional<std::filesystem::path> path(core::App& app);
// What a settings file that exists but cannot be used gives: the lock on, the default minutes.
inline constexpr Config UNREADABLE{true, DEFAULT_MINUTES};

// Reads the file at start (core::read_settings_file). No folder or no file: the defaults,
// silently. A file that is there but cannot be read (also a FIFO, a device, a folder, more than
// 1 MiB) or parsed: UNREADABLE, with one line on the error stream (a hand-edited file must not
// switch off a lock the user turned on; the next lock_configure writes a good one).
Config load(const std::optional<std::filesystem::path>& file);

// The lock's fields, reached together: "locked" holds only while "enabled" does.
struct LockFields {
  platform::MonoTime last_activity;
  std::uint32_t minutes = DEFAULT_MINUTES;
  bool enabled = false;
  bool locked = false;
  bool prompting = false;
};

class LockState {
 public:
  LockState(const Config& config, platform::MonoTime now);

  bool is_locked() const;
  // (minutes, enabled) in one hold of the lock.
  std::pair<std::uint32_t, bool> config() const;

  // Held only for reading or writing a few of them, never across a prompt or a file write.
  core::Locked<LockFields> fields;
};

// False before the lock state is registered.
bool is_locked(core::App& app);

struct Status {
  bool available = false;
  bool biometrics = false;
  bool enabled = false;
  std::uint32_t minutes = DEFAULT_MINUTES;
  bool locked = false;
  // Compact JSON, keys in the order available, biometrics, enabled, minutes, choices, locked.
  std::string to_json() const;
};

}  // namespace applock

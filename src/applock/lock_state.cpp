/*
 * Reads and writes the app lock's settings file and holds the lock's live state. Config::parse
 * takes either an object with "enabled" and "minutes" or a two-element array in that order. Absent
 * or null values become off and DEFAULT_MINUTES, and minutes are always snapped to a CHOICES
 * entry. load gives the default config for a missing file, but UNREADABLE, with a note on stderr,
 * for any other read or parse failure. LockState keeps its fields behind with_locked, and starts
 * engaged whenever its config has the lock switched on.
 */
#include "applock/lock_state.h"

#include <cstdio>

#include "core/settings_file.h"
#include "json/strict.h"

namespace applock {
namespace {

using ParseError = Config::ParseError;

std::expected<bool, ParseError> read_enabled(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(ParseError{"\"enabled\" is not true, false or null"});
}

std::expected<std::uint32_t, ParseError> read_minutes(const nlohmann::json& v) {
  if (v.is_null()) return DEFAULT_MINUTES;
  if (auto m = json::as_u32(v)) return *m;
  return std::unexpected(ParseError{"\"minutes\" is not null or an integer from 0 to 4294967295"});
}

std::expected<Config, ParseError> make(const nlohmann::json& enabled,
                                       const nlohmann::json& minutes) {
  auto e = read_enabled(enabled);
  if (!e) return std::unexpected(e.error());
  auto m = read_minutes(minutes);
  if (!m) return std::unexpected(m.error());
  return Config{*e, snap(*m)};
}

}  // namespace

// Picks the CHOICES entry nearest to `minutes`. The distance subtracts the smaller value from the
// larger, so the unsigned result never wraps. Only a strictly smaller distance replaces the best,
// so on a tie the earlier entry wins.
std::uint32_t snap(std::uint32_t minutes) {
  auto distance = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; };
  std::uint32_t best = CHOICES[0];
  std::uint32_t best_distance = distance(minutes, best);
  for (std::size_t i = 1; i < CHOICES.size(); ++i) {
    std::uint32_t d = distance(minutes, CHOICES[i]);
    if (d < best_distance) {
      best = CHOICES[i];
      best_distance = d;
    }
  }
  return best;
}

std::expected<Config, Config::ParseError> Config::parse(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(ParseError{value.error().text});
  // A missing key reads as this null, so it is treated the same as an explicit null. It outlives
  // the lambda because the lambda returns a reference to it.
  const nlohmann::json null;
  if (value->is_object()) {
    auto field = [&](const char* key) -> const nlohmann::json& {
      auto it = value->find(key);
      return it == value->end() ? null : *it;
    };
    return make(field("enabled"), field("minutes"));
  }
  if (value->is_array()) {
    // For example, [true, null] gives the lock switched on with DEFAULT_MINUTES. An array of one
    // or three elements is refused.
    if (value->size() != 2) return std::unexpected(ParseError{"not an array of two elements"});
    return make((*value)[0], (*value)[1]);
  }
  return std::unexpected(ParseError{"not an object or an array"});
}

// Writes the object form. Since minutes are already snapped, parse reads this text back to the
// same config.
std::string Config::to_file_text() const {
  return std::string("{\n  \"enabled\": ") + (enabled ? "true" : "false") +
         ",\n  \"minutes\": " + std::to_string(minutes) + "\n}\n";
}

std::optional<std::filesystem::path> path(core::App& app) {
  auto dir = app.fw().paths().config_dir();
  if (!dir) return std::nullopt;
  return *dir / "app-lock.json";
}

Config load(const std::optional<std::filesystem::path>& file) {
  if (!file) return {};
  // The file is there but of no use: whoever switched the lock on keeps it on.
  auto unusable = [](const std::string& why) {
    std::fprintf(stderr, "app-lock.json cannot be used (%s); the app lock stays on\n", why.c_str());
    return UNREADABLE;
  };
  auto text = core::read_settings_file(*file);
  if (!text) {
    // A file that was never written means the lock was never configured, so it stays off.
    if (text.error().kind == core::SettingsReadFailure::Kind::missing) return {};
    return unusable(text.error().text);
  }
  // Text that is not UTF-8 fails in the strict reader, as does everything else unusable.
  auto config = Config::parse(*text);
  if (!config) return unusable(config.error().text);
  return *config;
}

// Setting locked from enabled makes a lock that is switched on start engaged, so the first unlock
// needs the owner.
LockState::LockState(const Config& config, platform::MonoTime now)
    // Snapped again so that the invariant holds for a hand-made config too.
    : fields(LockFields{.last_activity = now,
                        .minutes = snap(config.minutes),
                        .enabled = config.enabled,
                        .locked = config.enabled}) {}

bool LockState::is_locked() const {
  return fields.with_locked([](const LockFields& f) { return f.locked; });
}

std::pair<std::uint32_t, bool> LockState::config() const {
  return fields.with_locked(
      [](const LockFields& f) { return std::make_pair(f.minutes, f.enabled); });
}

bool is_locked(core::App& app) {
  auto* state = app.state<LockState>();
  return state != nullptr && state->is_locked();
}

std::string Status::to_json() const {
  nlohmann::ordered_json out;
  out["available"] = available;
  out["biometrics"] = biometrics;
  out["enabled"] = enabled;
  out["minutes"] = minutes;
  out["choices"] = CHOICES;
  out["locked"] = locked;
  return json::dump(out);
}

}  // namespace applock

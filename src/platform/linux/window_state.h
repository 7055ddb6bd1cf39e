#pragma once
// The window-geometry store: ".window-state.json" in the configuration folder, one object per
// window label with the states it is told to keep (size, position, maximized, full screen).
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/framework.h"

namespace linux_adapters {

inline constexpr const char* WINDOW_STATE_FILE = ".window-state.json";

struct Geometry {
  std::optional<int> width, height;  // the inner size in the normal (not maximized) state
  std::optional<int> x, y;           // the position in the normal state
  bool maximized = false, fullscreen = false;
  bool operator==(const Geometry&) const = default;
};

using GeometryMap = std::map<std::string, Geometry>;

// Reads the file's text; a damaged file, entry or value is left out, never an error.
GeometryMap parse_window_state(std::string_view text, const platform::WindowStateFlags& flags);
std::string format_window_state(const GeometryMap& windows, const platform::WindowStateFlags& flags);
// Makes `text` the whole of `file` (core::write_file_atomically), creating its folder first.
std::expected<void, std::string> write_atomically(const std::filesystem::path& file,
                                                  std::string_view text);

class WindowStateStore {
 public:
  WindowStateStore(platform::WindowStateFlags flags, std::optional<std::filesystem::path> dir);

  const platform::WindowStateFlags& flags() const { return flags_; }
  // The saved geometry of `label`, read from the file the first time.
  std::optional<Geometry> saved(const std::string& label);
  // Records a change; answers whether anything differs from what was recorded.
  bool update(const std::string& label, const Geometry& g);
  // Writes the file when something changed since the last write.
  void save();

 private:
  void load_locked();
  platform::WindowStateFlags flags_;
  std::optional<std::filesystem::path> file_;
  std::mutex m_;
  bool loaded_ = false, dirty_ = false;
  GeometryMap windows_;
};

}  // namespace linux_adapters

#pragma once
// The per-user folders: the application configuration folder and the crash-log folder.
#include <filesystem>
#include <optional>

namespace platform {

class Paths {
 public:
  virtual ~Paths() = default;
  // $XDG_CONFIG_HOME/<bundle identifier>/ (default ~/.config/...); none when unresolvable.
  virtual std::optional<std::filesystem::path> config_dir() const = 0;
};

}  // namespace platform

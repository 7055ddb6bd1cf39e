#pragma once
// An item in the desktop's status area: an icon drawn by the program, a title beside it, a
// tooltip and a menu of plain entries. Made and changed on the main thread only.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct StatusEntry {
  std::string id;     // empty for a separator
  std::string label;
  bool enabled = true;
};

struct StatusIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top
  bool template_image = false;     // tinted by the system for light and dark bars
};

struct StatusItemSpec {
  std::string id;
  std::string tooltip;
  StatusIcon icon;
  std::vector<StatusEntry> entries;
  // The id of a chosen entry. Main thread.
  std::function<void(const std::string& id)> on_menu;
  // The item could not be shown after all, when its making was put off past the call that
  // created it; the framework has dropped it then. Main thread.
  std::function<void(const std::string& error)> on_failure;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual std::expected<void, std::string> set_icon(const StatusIcon& icon) = 0;
  // None removes the title.
  virtual std::expected<void, std::string> set_title(const std::optional<std::string>& title) = 0;
  virtual std::expected<void, std::string> set_tooltip(const std::string& tooltip) = 0;
  virtual std::expected<void, std::string> set_entry_label(const std::string& id,
                                                           const std::string& label) = 0;
  virtual std::expected<void, std::string> set_entry_enabled(const std::string& id,
                                                             bool enabled) = 0;
};

}  // namespace platform

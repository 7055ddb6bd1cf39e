#pragma once
// The application's menu bar as the shell describes it; the framework shows it and hands back
// the id of every chosen entry.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The framework's own entries, with their system labels and behaviour.
enum class StandardEntry {
  about, hide, show_all, quit,
  undo, redo, cut, copy, paste, select_all,
  full_screen, minimize, zoom
};

struct MenuEntry {
  enum class Kind { item, separator, standard };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  // In the framework's notation: "Cmd+Shift+0", "Cmd+,", "Cmd+\"; empty for none.
  std::string accelerator;
  StandardEntry standard = StandardEntry::about;
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
  bool windows_menu = false;  // the system lists the open windows here
  bool help_menu = false;
};

struct AboutInfo {
  std::string name, version, website, website_label;
};

struct MenuBar {
  std::vector<Submenu> submenus;
  AboutInfo about;
};

// A global hot key: modifiers and one key, the key as an X keysym name ("n", "F5", "space").
struct Hotkey {
  bool control = false, alt = false, shift = false, super = false;
  std::string key;
  bool operator==(const Hotkey&) const = default;
};

// What another program hands over for a new message: file URIs in order, and text. It views
// the caller's own data for as long as the handler runs, so that what the handler does not
// read of a long list or text costs nothing.
struct HandOver {
  std::size_t file_count = 0;
  std::function<std::string_view(std::size_t i)> file_uri;  // i < file_count
  std::string_view text;
};
// A hand-over that views lists and text the caller keeps while the handler runs.
inline HandOver view_hand_over(const std::vector<std::string>& file_uris, std::string_view text) {
  return {file_uris.size(), [&file_uris](std::size_t i) { return std::string_view(file_uris[i]); },
          text};
}
// Takes a hand-over or refuses it with the reason, which the caller is told.
using HandOverHandler = std::function<std::expected<void, std::string>(HandOver)>;

}  // namespace platform

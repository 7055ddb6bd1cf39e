#pragma once
// The menu bar, the page zoom, the status-bar item's menu and the New Message hot key.
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/app.h"
#include "platform/menu_bar.h"

namespace menu {

inline constexpr double ZOOM_MIN = 0.5;
inline constexpr double ZOOM_MAX = 3.0;
inline constexpr const char* DEFAULT_HOTKEY = "Control+Alt+Super+N";

// The main web view's zoom factor, 1.0 at start, never saved.
struct Zoom {
  std::mutex mutex;
  double factor = 1.0;
};

// The menu bar as the framework shows it.
platform::MenuBar menu_bar(const std::string& version, const std::string& service_origin);

// The action of one menu id. Main thread.
void on_menu(core::App& app, const std::string& id);
// The action of one status-bar entry. Main thread.
void on_tray_menu(core::App& app, const std::string& id);
// Applies `change` to the zoom factor, clamps it, and sets it on the main web view.
void step_zoom(core::App& app, const std::function<double(double)>& change);
// The hot key's handler: a press asks for a new message.
void on_hotkey(core::App& app, const std::string& shortcut, bool pressed);

// Reads a hot key in the syntax "Control+Alt+Super+N": modifier names and one key joined by
// "+", any case. The failure says why.
std::expected<platform::Hotkey, std::string> parse_hotkey(std::string_view text);
// The hot key that "desktop.json" in the configuration folder names, else the default. A
// text that is not a hot key writes one line to the error stream.
platform::Hotkey new_message_hotkey(core::App& app);
// Registers the hot key that new_message_hotkey names. One that cannot be had leaves the
// default in its place; each failure writes one line to the error stream.
void register_new_message_hotkey(core::App& app);

}  // namespace menu

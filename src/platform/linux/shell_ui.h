#pragma once
// The menu bar, the status-bar item, the global hot key and the hand-over from other
// programs, on GTK, libayatana-appindicator, keybinder and GDBus.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "platform/event_loop.h"
#include "platform/menu_bar.h"
#include "platform/status_item.h"

namespace linux_adapters {

// "Cmd+Shift+0" in GTK's notation: "<Primary><Shift>parenright" (a shifted key by the value
// it gives on a US layout); empty for what it cannot read.
std::string gtk_accelerator(std::string_view notation);

// Fills `model`, the application's menu bar, with `bar`. Items reach `on_item` with their
// id, the framework's own entries `on_standard`.
std::expected<void, std::string> install_menu_bar(
    GtkApplication* app, GMenu* model, const platform::MenuBar& bar,
    std::function<void(const std::string&)> on_item,
    std::function<void(platform::StandardEntry)> on_standard);

// A status item that shows only once published; what is set on it before is kept for then.
class PendingStatusItem : public platform::StatusItem {
 public:
  virtual std::expected<void, std::string> publish() = 0;
  // Tells the owner that a put-off publication failed (StatusItemSpec::on_failure).
  virtual void failed(const std::string& error) = 0;
};

// A StatusNotifierItem (or the library's fall-back where no watcher runs) whose icons are PNG
// files in a private folder under the user's runtime folder. Main thread.
std::expected<std::shared_ptr<PendingStatusItem>, std::string> make_status_item(
    const std::string& app_id, platform::StatusItemSpec spec);

// Removes the icon folders this process made; they are the process's alone. Called where the
// process ends (it is also registered with atexit). A restart leaves them in place, shown
// until the exec succeeds; the new image's first status item removes them, as it removes
// every folder of this kind that no live process holds.
void remove_icon_folders();

// Writes `icon` as PNG to `path`.
std::expected<void, std::string> write_png(const platform::StatusIcon& icon, const std::string& path);

// Whether this session can have global hot keys (X11): why not, otherwise.
std::expected<void, std::string> hotkeys_available();
// Grabs the key on X11; each press calls `on_press` with the key in GTK's notation.
std::expected<void, std::string> bind_hotkey(const platform::Hotkey& key,
                                             std::function<void(std::string)> on_press);
// GTK's notation of a hot key: "<Control><Alt><Super>n".
std::string hotkey_accelerator(const platform::Hotkey& key);

// The interface of the hand-over on the application's bus name and object path.
inline constexpr const char* SERVICES_INTERFACE_SUFFIX = ".Services";
// Exports ComposeEmail(as file_uris, s text) on the application's connection.
// The handler decides before the caller is answered: a refusal is the call's error.
std::expected<void, std::string> export_services(GApplication* app,
                                                 platform::HandOverHandler handler);
// The same on any connection, object path and interface name.
std::expected<void, std::string> export_hand_over(GDBusConnection* bus, const std::string& path,
                                                  const std::string& interface,
                                                  platform::HandOverHandler handler);
// The arguments that are file URIs, in order.
std::vector<std::string> file_uri_arguments(const std::vector<std::string>& args);

}  // namespace linux_adapters

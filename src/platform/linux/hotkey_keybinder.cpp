// The global hot key on keybinder: a grab of the X server's, so only under X11.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <keybinder.h>

#include "platform/linux/services.h"
#include "platform/linux/shell_ui.h"

namespace linux_adapters {
namespace {

struct Binding {
  std::string accelerator;
  std::function<void(std::string)> on_press;
};

void pressed_cb(const char* keystring, void* data) {
  guarded([&] {
    auto* b = static_cast<Binding*>(data);
    if (b->on_press) b->on_press(keystring ? keystring : b->accelerator);
  });
}

}  // namespace

std::string hotkey_accelerator(const platform::Hotkey& key) {
  std::string s;
  if (key.control) s += "<Control>";
  if (key.alt) s += "<Alt>";
  if (key.shift) s += "<Shift>";
  if (key.super) s += "<Super>";
  return s + key.key;
}

std::expected<void, std::string> bind_hotkey(const platform::Hotkey& key,
                                             std::function<void(std::string)> on_press) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return std::unexpected("global hot keys need an X11 session");
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  // Kept for as long as the grab: until the process ends.
  auto* binding = new Binding{hotkey_accelerator(key), std::move(on_press)};
  if (!keybinder_bind(binding->accelerator.c_str(), pressed_cb, binding)) {
    std::string why = binding->accelerator + " is taken or cannot be grabbed";
    delete binding;
    return std::unexpected(why);
  }
  return {};
#else
  (void)key;
  (void)on_press;
  return std::unexpected("global hot keys need an X11 session");
#endif
}

}  // namespace linux_adapters

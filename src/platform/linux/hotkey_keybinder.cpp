// The global hot key on keybinder: a grab of the X server's, so only under X11. keybinder is
// opened by the first grab rather than linked (see late_library.h).
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <keybinder.h>

#include <optional>
#include <string>

#include "core/late_library.h"
#include "platform/linux/services.h"
#include "platform/linux/shell_ui.h"

namespace linux_adapters {
namespace {

// The calls of keybinder that the grab makes, taken from the library once it is open.
struct Keybinder {
  decltype(&::keybinder_init) init;
  decltype(&::keybinder_set_use_cooked_accelerators) set_use_cooked;
  decltype(&::keybinder_bind) bind;
};

std::expected<const Keybinder*, std::string> open_keybinder() {
  static Keybinder k;
  auto opened = core::open_with_calls(
      "libkeybinder-3.0.so.0", "the hot key library", [](void* lib, std::string& missing) {
        core::take(lib, "keybinder_init", k.init, missing);
        core::take(lib, "keybinder_set_use_cooked_accelerators", k.set_use_cooked, missing);
        core::take(lib, "keybinder_bind", k.bind, missing);
      });
  if (!opened) return std::unexpected(opened.error());
  // Once, before the first grab.
  k.init();
  // A hot key names the keys as pressed: Control+Shift+M is the M key with Control and Shift.
  // keybinder's default matches a press by the character it types, and Shift turns the m of
  // the grab into an M that is never matched: the grab takes the keys and nothing fires.
  k.set_use_cooked(FALSE);
  return &k;
}

// keybinder, opened and set up once per process; or why it cannot be used.
const std::expected<const Keybinder*, std::string>& keybinder() {
  static const auto opened = open_keybinder();
  return opened;
}

struct Binding {
  std::string accelerator;
  std::function<void(std::string)> on_press;
};

// The key as the user reads it: its character in quotes, else its name ("F5").
std::string shown(guint keyval, const std::string& name) {
  gunichar c = gdk_keyval_to_unicode(keyval);
  if (c == 0 || !g_unichar_isgraph(c)) return name;
  char utf8[8] = {};
  g_unichar_to_utf8(c, utf8);
  return std::string("\"") + utf8 + "\"";
}

// Why this keyboard cannot press the key as written, when it cannot. keybinder grabs only the
// keys that type the keysym at the first level of the first layout: a character that needs
// Shift there (the "/" of a German or French layout) is no key it can grab, and Shift added by
// hand would be a different hot key.
std::optional<std::string> unpressable(const platform::Hotkey& key) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  if (key.super) {
    GdkModifierType mods = GDK_SUPER_MASK;
    gdk_keymap_map_virtual_modifiers(keymap, &mods);
    if (mods == GDK_SUPER_MASK) return "this keyboard has no Super key";
  }
  guint keyval = gdk_keyval_from_name(key.key.c_str());
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &n);
  int lowest = -1;
  for (gint i = 0; i < n; ++i)
    if (keys[i].group == 0 && (lowest < 0 || keys[i].level < lowest)) lowest = keys[i].level;
  g_free(keys);
  if (lowest == 0) return std::nullopt;
  if (lowest < 0) return "this keyboard layout has no key for " + shown(keyval, key.key);
  static constexpr const char* with[] = {"Shift", "AltGr", "Shift and AltGr"};
  return "this keyboard layout types " + shown(keyval, key.key) + " only with " +
         (lowest <= 3 ? with[lowest - 1] : "further modifiers");
}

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

std::expected<void, std::string> hotkeys_available() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) return {};
#endif
  return std::unexpected("global hot keys need an X11 session");
}

std::expected<void, std::string> bind_hotkey(const platform::Hotkey& key,
                                             std::function<void(std::string)> on_press) {
#ifdef GDK_WINDOWING_X11
  if (auto r = hotkeys_available(); !r) return r;
  const auto& lib = keybinder();
  if (!lib) return std::unexpected(lib.error());
  std::string accelerator = hotkey_accelerator(key);
  if (auto why = unpressable(key)) return std::unexpected(accelerator + ": " + *why);
  // Kept for as long as the grab: until the process ends.
  auto* binding = new Binding{accelerator, std::move(on_press)};
  if (!(*lib)->bind(binding->accelerator.c_str(), pressed_cb, binding)) {
    // The layout has the key, so what refused the grab is the X server: another client has it.
    delete binding;
    return std::unexpected(accelerator + ": another program holds this key");
  }
  return {};
#else
  (void)key;
  (void)on_press;
  return std::unexpected("global hot keys need an X11 session");
#endif
}

}  // namespace linux_adapters

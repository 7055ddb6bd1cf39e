// The menu bar as a GMenu model with application actions: "app.menu" carries an item's id,
// "app.standard" the name of one of the framework's own entries.
#include <cctype>
#include <utility>

#include "platform/linux/glib_ptr.h"
#include "platform/linux/services.h"
#include "platform/linux/shell_ui.h"

namespace linux_adapters {
namespace {

using platform::StandardEntry;

// One framework entry: the string that "app.standard" carries, its menu label, and an optional
// accelerator (nullptr for none).
struct Standard {
  StandardEntry entry;
  const char* name;
  const char* label;
  const char* accel;
};

constexpr Standard STANDARD[] = {
    {StandardEntry::about, "about", "About Velsor Inbox", nullptr},
    {StandardEntry::hide, "hide", "Hide Velsor Inbox", nullptr},
    {StandardEntry::show_all, "show-all", "Show All", nullptr},
    {StandardEntry::quit, "quit", "Quit Velsor Inbox", "<Primary>q"},
    // The page's own editing keys stay with the web view.
    {StandardEntry::undo, "undo", "Undo", nullptr},
    {StandardEntry::redo, "redo", "Redo", nullptr},
    {StandardEntry::cut, "cut", "Cut", nullptr},
    {StandardEntry::copy, "copy", "Copy", nullptr},
    {StandardEntry::paste, "paste", "Paste", nullptr},
    {StandardEntry::select_all, "select-all", "Select All", nullptr},
    {StandardEntry::full_screen, "full-screen", "Enter Full Screen", "F11"},
    {StandardEntry::minimize, "minimize", "Minimize", "<Primary>m"},
    {StandardEntry::zoom, "zoom", "Zoom", nullptr},
};

// A linear search. An entry missing from the table falls back to the first row.
const Standard& standard(StandardEntry e) {
  for (const auto& s : STANDARD)
    if (s.entry == e) return s;
  return STANDARD[0];
}

// Both callbacks, shared as user data by the activate handlers of the two actions.
struct Handlers {
  std::function<void(const std::string&)> on_item;
  std::function<void(StandardEntry)> on_standard;
};

// The parameter is the item id set as the menu item's target.
void menu_activate_cb(GSimpleAction*, GVariant* parameter, gpointer data) {
  guarded([&] {
    auto* h = static_cast<Handlers*>(data);
    std::string id = g_variant_get_string(parameter, nullptr);
    if (h->on_item) h->on_item(id);
  });
}

void standard_activate_cb(GSimpleAction*, GVariant* parameter, gpointer data) {
  guarded([&] {
    auto* h = static_cast<Handlers*>(data);
    std::string name = g_variant_get_string(parameter, nullptr);
    // Names in the table are distinct, so each activation calls on_standard at most once. An
    // unknown name calls nothing.
    for (const auto& s : STANDARD)
      if (name == s.name && h->on_standard) h->on_standard(s.entry);
  });
}

void set_accels(GtkApplication* app, const std::string& detailed, const std::string& accel) {
  // An empty accelerator leaves the action's existing accelerators unchanged.
  if (accel.empty()) return;
  const gchar* accels[] = {accel.c_str(), nullptr};
  gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
}

}  // namespace

// Turns "Modifier+...+Key" notation into a GTK accelerator. "Cmd+Shift+2" gives
// "<Primary><Shift>at", because Shift selects shifted_digits[2]. "Cmd++" gives "<Primary>plus",
// because the last '+' is the key. An unknown modifier, or a key longer than one character such as
// "F11", returns an empty string.
std::string gtk_accelerator(std::string_view notation) {
  std::string out;
  bool shift = false;
  std::string_view rest = notation;
  for (;;) {
    auto plus = rest.find('+');
    // The last part is the key, which may itself be "+" or "-".
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    std::string_view mod = rest.substr(0, plus);
    if (mod == "Cmd") out += "<Primary>";
    else if (mod == "Shift") { out += "<Shift>"; shift = true; }
    else if (mod == "Alt" || mod == "Option") out += "<Alt>";
    else if (mod == "Ctrl") out += "<Control>";
    else return {};
    // Each step consumes one modifier and its '+'.
    rest = rest.substr(plus + 1);
  }
  if (rest.size() != 1) return {};
  char c = rest[0];
  static constexpr const char* shifted_digits[] = {"parenright", "exclam", "at", "numbersign",
                                                   "dollar", "percent", "asciicircum",
                                                   "ampersand", "asterisk", "parenleft"};
  static constexpr std::pair<char, const char*> punctuation[] = {
      {',', "comma"}, {'.', "period"}, {'\\', "backslash"}, {'=', "equal"},
      {'-', "minus"}, {'/', "slash"},  {';', "semicolon"},  {'+', "plus"}};
  // Letters are lowercased even with Shift, so "Shift+K" gives "<Shift>k".
  if (std::isalpha(static_cast<unsigned char>(c)))
    return out + static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (std::isdigit(static_cast<unsigned char>(c)))
    return out + (shift ? shifted_digits[c - '0'] : std::string(1, c));
  for (auto [ch, name] : punctuation)
    if (c == ch) return out + name;
  return {};
}

std::expected<void, std::string> install_menu_bar(
    GtkApplication* app, GMenu* model, const platform::MenuBar& bar,
    std::function<void(const std::string&)> on_item,
    std::function<void(StandardEntry)> on_standard) {
  // Nothing is registered when either pointer is null.
  if (!app || !model) return std::unexpected("the application is not running");
  // Lives with the application, as the actions that point at it.
  auto* handlers = new Handlers{std::move(on_item), std::move(on_standard)};
  // The action map adds its own reference to each action, so dropping menu_action here keeps the
  // action alive.
  GObjectPtr<GSimpleAction> menu_action(g_simple_action_new("menu", G_VARIANT_TYPE_STRING));
  g_signal_connect(menu_action.get(), "activate", G_CALLBACK(menu_activate_cb), handlers);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(menu_action.get()));
  GObjectPtr<GSimpleAction> std_action(g_simple_action_new("standard", G_VARIANT_TYPE_STRING));
  g_signal_connect(std_action.get(), "activate", G_CALLBACK(standard_activate_cb), handlers);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(std_action.get()));

  // Built apart and moved in at once, so that a failure leaves the bar as it was.
  GObjectPtr<GMenu> built(g_menu_new());
  for (const auto& sub : bar.submenus) {
    GObjectPtr<GMenu> submenu(g_menu_new());
    // Separators split a GMenu into sections.
    GObjectPtr<GMenu> section(g_menu_new());
    // Only a non-empty section is appended. A leading separator or two separators in a row
    // therefore add no empty section.
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
        g_menu_append_section(submenu.get(), nullptr, G_MENU_MODEL(section.get()));
      section.reset(g_menu_new());
    };
    for (const auto& e : sub.entries) {
      switch (e.kind) {
        case platform::MenuEntry::Kind::separator:
          close_section();
          break;
        case platform::MenuEntry::Kind::item: {
          GObjectPtr<GMenuItem> item(g_menu_item_new(e.label.c_str(), nullptr));
          // Activating the item calls menu_activate_cb with e.id as its string parameter.
          g_menu_item_set_action_and_target_value(item.get(), "app.menu",
                                                  g_variant_new_string(e.id.c_str()));
          g_menu_append_item(section.get(), item.get());
          if (!e.accelerator.empty()) {
            std::string accel = gtk_accelerator(e.accelerator);
            // Returns before this submenu or any later one reaches the model.
            if (accel.empty()) return std::unexpected("unreadable accelerator " + e.accelerator);
            // The detailed name binds the key to this item alone. For example, id "compose" gives
            // "app.menu::compose".
            set_accels(app, "app.menu::" + e.id, accel);
          }
          break;
        }
        case platform::MenuEntry::Kind::standard: {
          const Standard& s = standard(e.standard);
          GObjectPtr<GMenuItem> item(g_menu_item_new(s.label, nullptr));
          g_menu_item_set_action_and_target_value(item.get(), "app.standard",
                                                  g_variant_new_string(s.name));
          g_menu_append_item(section.get(), item.get());
          if (s.accel) set_accels(app, std::string("app.standard::") + s.name, s.accel);
          break;
        }
      }
    }
    // Appends the items after the last separator.
    close_section();
    g_menu_append_submenu(built.get(), sub.title.c_str(), G_MENU_MODEL(submenu.get()));
  }
  // Copies each top-level submenu item into the model after the items it already holds.
  for (int i = 0, n = g_menu_model_get_n_items(G_MENU_MODEL(built.get())); i < n; ++i) {
    GObjectPtr<GMenuItem> item(g_menu_item_new_from_model(G_MENU_MODEL(built.get()), i));
    g_menu_append_item(model, item.get());
  }
  return {};
}

}  // namespace linux_adapters

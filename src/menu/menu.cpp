/*
 * Builds the menu bar and turns menu, status-bar and hot-key events into actions. Ids the page
 * must act on show the main window and emit a message through the bridge, while zoom, window,
 * lock, update and capture ids act directly. The zoom factor lives in the Zoom managed state under
 * its mutex. The New Message hot key is read from desktop.json and parsed by parse_hotkey, then
 * registered with the default as the fallback when the configured key is bad or refused.
 */
#include "menu/menu.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "applock/commands.h"
#include "bridge/bridge.h"
#include "core/settings_file.h"
#include "core/url.h"
#include "http/http.h"
#include "core/utf8.h"
#include "mainwindow/main_window.h"
#include "menu/handoff.h"
#include "platform/framework.h"

namespace menu {
namespace {

using platform::MenuEntry;
using platform::StandardEntry;

// Helpers that fill a platform MenuEntry of each kind; an item carries the id that on_menu later
// receives, and its accelerator text.
MenuEntry item(std::string id, std::string label, std::string accelerator = {}) {
  return {MenuEntry::Kind::item, std::move(id), std::move(label), std::move(accelerator)};
}
MenuEntry separator() { return {MenuEntry::Kind::separator}; }
MenuEntry standard(StandardEntry which) {
  MenuEntry e{MenuEntry::Kind::standard};
  e.standard = which;
  return e;
}

// The main window is shown before the event goes out, and the page receives {"id": id, "type":
// "menu"} through the bridge.
void show_and_emit_menu(core::App& app, const std::string& id) {
  mainwindow::show_main(app);
  bridge::emit(app, nlohmann::json{{"id", id}, {"type", "menu"}});
}

// Lower-cases byte by byte. The cast to unsigned char keeps bytes above 0x7F from reaching tolower
// as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The X keysym name of a key as the hot-key syntax writes it. A hot key names the keys as
// they are pressed, Shift among them, so a character is one that its key types without Shift:
// "Control+Shift+=" rather than "Control++".
std::optional<std::string> key_name(std::string_view part) {
  // A single character: a letter becomes its lower-case keysym ("N" gives "n"), a digit stays, and
  // eleven unshifted punctuation marks get their names. Any other character, "+" among them, has
  // no name.
  if (part.size() == 1) {
    unsigned char c = static_cast<unsigned char>(part[0]);
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    if (std::isdigit(c)) return std::string(part);
    static constexpr std::pair<char, const char*> punctuation[] = {
        {',', "comma"},       {'.', "period"},      {'/', "slash"},
        {';', "semicolon"},   {'\'', "apostrophe"}, {'[', "bracketleft"},
        {']', "bracketright"}, {'\\', "backslash"}, {'-', "minus"},
        {'=', "equal"},       {'`', "grave"},
    };
    for (auto [ch, name] : punctuation)
      if (part[0] == ch) return name;
    return std::nullopt;
  }
  // F keys are "f" and then one or two digits, in any case, from 1 to 24: "F05" gives "F5", while
  // "f0" and "f25" give nothing. A lone "f" never reaches here, since it is one character.
  std::string l = lower(part);
  if (l.size() >= 2 && l[0] == 'f' && l.size() <= 3 &&
      std::all_of(l.begin() + 1, l.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    int n = std::stoi(l.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  // Names are compared in lower case, so "PageUp" and "pageup" both give "Page_Up". "enter" and
  // "return" are synonyms, as are "escape" and "esc".
  static constexpr std::pair<const char*, const char*> named[] = {
      {"space", "space"},   {"enter", "Return"},     {"return", "Return"},   {"tab", "Tab"},
      {"escape", "Escape"}, {"esc", "Escape"},       {"backspace", "BackSpace"},
      {"delete", "Delete"}, {"insert", "Insert"},    {"home", "Home"},       {"end", "End"},
      {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"up", "Up"},        {"down", "Down"},
      {"left", "Left"},     {"right", "Right"},
  };
  for (auto [from, to] : named)
    if (l == from) return to;
  return std::nullopt;
}

// Rust's debug form of a text: in double quotes, with quotes, backslashes and controls escaped.
std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// "newMessageHotkey" of desktop.json, when the file gives it as text.
std::optional<std::string> configured_hotkey(core::App& app) {
  // Any missing piece gives none, and so the default with no message. That covers no configuration
  // folder, an unreadable file, text that is not UTF-8 or not a JSON object, and a key that is
  // absent or not a string.
  auto dir = app.fw().paths().config_dir();
  if (!dir) return std::nullopt;
  auto text = core::read_settings_file(*dir / "desktop.json");
  if (!text || !core::valid_utf8(*text)) return std::nullopt;
  // Parsing without exceptions turns malformed JSON into a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // "titlebar" has no meaning on this platform.
  auto it = doc.find("newMessageHotkey");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `instead` follows the reason on the same line, e.g. "; using Control+Alt+Super+N".
void say_not_registered(const std::string& why, const std::string& instead = "") {
  std::fprintf(stderr, "could not register the New Message hotkey: %s%s\n", why.c_str(),
               instead.c_str());
}

// A failure that register_hotkey returns at once is written here. A refusal reported through
// `refused` runs that function instead.
void register_or_say(core::App& app, const platform::Hotkey& key, platform::HotkeyRefused refused) {
  if (auto r = app.fw().register_hotkey(key, std::move(refused)); !r) say_not_registered(r.error());
}

}  // namespace

platform::MenuBar menu_bar(const std::string& version, const std::string& service_origin) {
  platform::MenuBar bar;
  std::string host = service_origin;
  if (auto url = core::parse_url(service_origin)) host = url->host;
  bar.about = {"Velsor Inbox", version, service_origin, host};
  // Every item id in these submenus is one that on_menu handles.
  bar.submenus = {
      {"Velsor Inbox",
       {standard(StandardEntry::about), separator(), item("settings", "Settings\u2026", "Cmd+,"),
        separator(), item("check-updates", "Check for Updates\u2026"), separator(),
        standard(StandardEntry::hide), standard(StandardEntry::show_all), separator(),
        standard(StandardEntry::quit)}},
      {"File",
       {item("compose", "New Message", "Cmd+N"), item("record-meeting", "Record Meeting\u2026"),
        separator(), item("close", "Close Window", "Cmd+W")}},
      {"Edit",
       {standard(StandardEntry::undo), standard(StandardEntry::redo), separator(),
        standard(StandardEntry::cut), standard(StandardEntry::copy),
        standard(StandardEntry::paste), standard(StandardEntry::select_all)}},
      {"View",
       {item("sidebar", "Toggle Sidebar", "Cmd+\\"), separator(),
        item("accountfinder", "Go to Inbox\u2026", "Cmd+0"),
        item("zoom-reset", "Actual Size", "Cmd+Shift+0"), item("zoom-in", "Zoom In", "Cmd+="),
        item("zoom-out", "Zoom Out", "Cmd+-"), separator(), standard(StandardEntry::full_screen)}},
      {"Window",
       {standard(StandardEntry::minimize), standard(StandardEntry::zoom), separator(),
        item("show", "Velsor Inbox")},
       true,
       false},
      {"Help",
       {item("help", "Keyboard Shortcuts"), item("website", "Velsor Inbox on the Web")},
       false,
       true},
  };
  return bar;
}

void step_zoom(core::App& app, const std::function<double(double)>& change) {
  // Without Zoom managed state the step does nothing. The lock spans read, clamp and write, so
  // concurrent steps cannot overwrite each other. The factor is stored even when no main window
  // exists and is applied only when one does. Example: 2.95 + 0.1 = 3.05 is stored as 3.0.
  auto* zoom = app.state<Zoom>();
  if (!zoom) return;
  std::lock_guard lock(zoom->mutex);
  double next = change(zoom->factor);
  if (next < ZOOM_MIN) next = ZOOM_MIN;
  if (next > ZOOM_MAX) next = ZOOM_MAX;
  zoom->factor = next;
  if (auto window = app.fw().window(mainwindow::MAIN_LABEL)) window->web_view().set_zoom(next);
}

void on_menu(core::App& app, const std::string& id) {
  // These ids need the page to act, so the main window is shown and the id is sent to it.
  if (id == "help" || id == "settings" || id == "compose" || id == "sidebar" ||
      id == "accountfinder") {
    show_and_emit_menu(app, id);
  } else if (id == "show") {
    mainwindow::show_main(app);
  } else if (id == "close") {
    // Close hides the main window through mainwindow and does nothing when no main window exists.
    if (auto window = app.fw().window(mainwindow::MAIN_LABEL))
      mainwindow::hide_main_window(app, window);
  } else if (id == "zoom-in") {
    // Each step is 0.1 and reset is 1.0. From 1.0, zoom-in gives 1.1; at 0.5, zoom-out stays at
    // 0.5 after clamping.
    step_zoom(app, [](double f) { return f + 0.1; });
  } else if (id == "zoom-out") {
    step_zoom(app, [](double f) { return f + -0.1; });
  } else if (id == "zoom-reset") {
    step_zoom(app, [](double) { return 1.0; });
  } else if (id == "website") {
    (void)app.fw().opener().open(http::service_origin());
  } else if (id == "lock-now") {
    // No menu-bar item has this id; the status-bar entry tray-lock reaches it through on_menu.
    applock::lock(app);
  } else if (id == "check-updates") {
    handoff::updates_on_user_request(app);
  } else if (id == "record-meeting") {
    // Record Meeting toggles. While a recording runs, it stops it in the background and leaves the
    // window alone; otherwise it shows the window and sends the page {"type": "record-meeting"}.
    if (handoff::capture_is_active(app)) {
      handoff::capture_stop_in_background(app);
      return;
    }
    mainwindow::show_main(app);
    bridge::emit(app, nlohmann::json{{"type", "record-meeting"}});
  }
}

// tray-record and tray-lock pass through on_menu, so they behave exactly as the menu ids do. An
// unknown id does nothing.
void on_tray_menu(core::App& app, const std::string& id) {
  if (id == "tray-open") {
    mainwindow::show_main(app);
  } else if (id == "tray-compose") {
    show_and_emit_menu(app, "compose");
  } else if (id == "tray-record") {
    on_menu(app, "record-meeting");
  } else if (id == "tray-lock") {
    on_menu(app, "lock-now");
  } else if (id == "tray-updates") {
    handoff::updates_on_user_request(app);
  } else if (id == "tray-quit") {
    // Through the exit request, which the run-event handler holds back while a recording runs.
    app.fw().request_exit(0);
  }
}

// Only the press acts; the release and the shortcut text are ignored.
void on_hotkey(core::App& app, const std::string&, bool pressed) {
  if (!pressed) return;
  show_and_emit_menu(app, "compose");
}

std::expected<platform::Hotkey, std::string> parse_hotkey(std::string_view text) {
  // Empty input is refused before splitting, which would otherwise yield one empty part and the
  // empty-part message.
  if (text.empty()) return std::unexpected("the hot key is empty");
  std::vector<std::string_view> parts;
  // Splits at each "+". "Control++" gives "Control" and then "+" as the key; "Control+" gives a
  // trailing empty part and "+N" a leading one, and both are refused below. The "+" key then has
  // no key_name, so it ends as an unknown key.
  for (std::size_t start = 0;;) {
    std::size_t plus = text.find('+', start);
    // A "+" right after a separator is the key itself ("Control++").
    if (plus == start && start + 1 == text.size() && !parts.empty()) plus = std::string_view::npos;
    parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Example: "Control+Alt+Super+N" sets three modifiers and the key "n", while "Shift+A" is
  // refused for lacking Control, Alt or Super.
  platform::Hotkey key;
  // Every part but the last must be a distinct modifier, and the last must be a key rather than a
  // modifier. "Ctrl+Control+N" fails as given twice, and "Control+Shift" fails as having no key
  // after the modifiers.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty()) return std::unexpected("an empty part between two \"+\"");
    bool last = i + 1 == parts.size();
    std::string l = lower(part);
    bool* modifier = nullptr;
    if (l == "control" || l == "ctrl") modifier = &key.control;
    else if (l == "alt" || l == "option") modifier = &key.alt;
    else if (l == "shift") modifier = &key.shift;
    else if (l == "super" || l == "cmd" || l == "command" || l == "meta") modifier = &key.super;
    if (!last) {
      if (!modifier) return std::unexpected("unknown modifier \"" + std::string(part) + "\"");
      if (*modifier) return std::unexpected("modifier \"" + std::string(part) + "\" given twice");
      *modifier = true;
      continue;
    }
    if (modifier) return std::unexpected(std::string("no key after the modifiers"));
    auto name = key_name(part);
    if (!name) return std::unexpected("unknown key \"" + std::string(part) + "\"");
    key.key = *name;
  }
  // A key with only Shift, or none, would be taken from every other program while it types.
  if (!key.control && !key.alt && !key.super)
    return std::unexpected(std::string("a hot key needs Control, Alt or Super"));
  return key;
}

platform::Hotkey new_message_hotkey(core::App& app) {
  // DEFAULT_HOTKEY parses to Control, Alt, Super and "n", so the unchecked dereference holds.
  auto fallback = *parse_hotkey(DEFAULT_HOTKEY);
  auto text = configured_hotkey(app);
  // A missing configured text falls back silently. Only a text that fails to parse writes a line,
  // quoted by debug_quoted and followed by the reason.
  if (!text) return fallback;
  auto key = parse_hotkey(*text);
  if (key) return *key;
  std::fprintf(stderr, "desktop.json: bad newMessageHotkey %s (%s); using %s\n",
               debug_quoted(*text).c_str(), key.error().c_str(), DEFAULT_HOTKEY);
  return fallback;
}

void register_new_message_hotkey(core::App& app) {
  // When the configured key equals the default there is nothing else to try, so a refusal only
  // prints.
  auto fallback = *parse_hotkey(DEFAULT_HOTKEY);
  auto key = new_message_hotkey(app);
  auto plain = [](std::string why) { say_not_registered(why); };
  if (key == fallback) return register_or_say(app, key, plain);
  // A key of the user's own that the keyboard cannot press, or that another program holds,
  // must not leave them with no hot key at all.
  register_or_say(app, key, [&app, fallback, plain](std::string why) {
    // A refusal of the user's key prints its reason followed by "; using" and the default, then
    // registers the default, whose own refusal only prints. The handler holds a copy of fallback
    // and a reference to app.
    say_not_registered(why, std::string("; using ") + DEFAULT_HOTKEY);
    register_or_say(app, fallback, plain);
  });
}

}  // namespace menu

#include "menu/menu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "applock/lock_state.h"
#include "bridge/bridge.h"
#include "fakes/fake_framework.h"
#include "fakes/settings_entries.h"
#include "fakes/temp_dir.h"
#include "fakes/wait.h"
#include "http/http.h"
#include "manifest/manifest.h"
#include "menu/handoff.h"
#include "tray/tray.h"

namespace {

using nlohmann::json;

// The modules the menus reach, on the fake framework: a main window, the bridge (not ready,
// so events queue), the zoom, a lock that is switched on, and a stand-in for capture.
struct Menus {
  Menus() {
    manifest::attach(app, std::make_shared<manifest::AppManifest>(
                              manifest::build_for(http::service_origin(), "key")));
    window = fw.add_window("main", http::service_origin() + "/");
    app.manage<bridge::Bridge>("Bridge");
    app.manage<menu::Zoom>("Zoom");
    app.manage<applock::LockState>("applock::LockState", applock::Config{true, 5},
                                   fw.fake_clock.now());
    auto& s = app.manage<menu::handoff::StandIn>("StandIn");
    s.capture_is_active = [this] { return recording; };
    s.capture_stop_in_background = [this] { ++stops; };
    s.updates_on_user_request = [this] { ++update_checks; };
    fw.run_event = [this](platform::RunEvent& e) {
      if (e.kind == platform::RunEvent::Kind::exit_requested && recording) e.prevent_exit = true;
    };
    // Window calls made during setup are dropped, and the lock is released because a switched-on
    // lock is engaged from the start, so each case begins clean and unlocked.
    window->clear_calls();
    unlock();
  }
  void unlock() {
    // Clears locked directly under the state's field lock, with no unlock prompt involved.
    app.state<applock::LockState>()->fields.with_locked([](applock::LockFields& f) { f.locked = false; });
  }
  bool locked() { return app.state<applock::LockState>()->is_locked(); }
  // Copies the queued events out under the channel's lock, so the test compares a stable list.
  std::vector<json> queued() {
    return app.state<bridge::Bridge>()->channel.with_locked(
        [](const bridge::Channel& c) { return std::vector<json>(c.events.begin(), c.events.end()); });
  }
  // Reads the factor last applied to the window, under the view's mutex.
  double zoom() {
    std::lock_guard l(window->view.m);
    return window->view.zoom;
  }

  fakes::FakeFramework fw;
  core::App app{fw};
  std::shared_ptr<fakes::FakeWindow> window;
  bool recording = false;
  int stops = 0, update_checks = 0;
};

// The three calls that bring the main window forward, in order.
const std::vector<std::string> SHOWN = {"show", "unminimize", "focus"};

TEST(Menu, EveryIdDoesItsOneThing) {
  struct Case {
    std::string id;
    bool recording;
    std::vector<std::string> window_calls;
    std::vector<json> events;
    bool locks = false;
    int stops = 0, update_checks = 0, opened = 0;
  };
  const json menu_event = json::object();
  auto menu_of = [](const char* id) { return json{{"id", id}, {"type", "menu"}}; };
  // Page-menu ids bring the window forward and queue a menu event carrying their id. show, close,
  // website, lock-now and check-updates act without any event. record-meeting starts through the
  // page when idle, but while recording it only stops capture in the background. Status-bar ids, a
  // case variant and the empty id do nothing, and no id changes the zoom.
  const Case cases[] = {
      {"help", false, SHOWN, {menu_of("help")}},
      {"settings", false, SHOWN, {menu_of("settings")}},
      {"compose", false, SHOWN, {menu_of("compose")}},
      {"sidebar", false, SHOWN, {menu_of("sidebar")}},
      {"accountfinder", false, SHOWN, {menu_of("accountfinder")}},
      {"show", false, SHOWN, {}},
      {"close", false, {"hide"}, {}},
      {"website", false, {}, {}, false, 0, 0, 1},
      {"lock-now", false, {"cover"}, {}, true},
      {"check-updates", false, {}, {}, false, 0, 1},
      {"record-meeting", false, SHOWN, {json{{"type", "record-meeting"}}}},
      {"record-meeting", true, {}, {}, false, 1},
      {"tray-open", false, {}, {}},  // the status-bar item's own ids mean nothing here
      {"Compose", false, {}, {}},
      {"", false, {}, {}},
  };
  // A fresh fixture for each case keeps one id's effects out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.recording ? " while recording" : ""));
    Menus m;
    m.recording = c.recording;
    menu::on_menu(m.app, c.id);
    EXPECT_EQ(m.window->calls(), c.window_calls);
    EXPECT_EQ(m.queued(), c.events);
    EXPECT_EQ(m.locked(), c.locks);
    EXPECT_EQ(m.stops, c.stops);
    EXPECT_EQ(m.update_checks, c.update_checks);
    EXPECT_EQ(m.fw.fake_opener.opened.size(), static_cast<std::size_t>(c.opened));
    if (c.opened) {
      EXPECT_EQ(m.fw.fake_opener.opened[0], http::service_origin());
    }
    EXPECT_EQ(m.zoom(), 1.0);
  }
}

TEST(Menu, StatusBarEntries) {
  struct Case {
    std::string id;
    bool recording;
    std::vector<std::string> window_calls;
    std::vector<json> events;
    std::vector<int> exits;
    bool locks = false;
    int stops = 0, update_checks = 0;
  };
  // The status-bar ids reach the same actions under tray- names, and the menu-bar id lock-now does
  // nothing here.
  const Case cases[] = {
      {"tray-open", false, SHOWN, {}, {}},
      {"tray-compose", false, SHOWN, {json{{"id", "compose"}, {"type", "menu"}}}, {}},
      {"tray-record", false, SHOWN, {json{{"type", "record-meeting"}}}, {}},
      {"tray-record", true, {}, {}, {}, false, 1},
      {"tray-lock", false, {"cover"}, {}, {}, true},
      {"tray-updates", false, {}, {}, {}, false, 0, 1},
      {"tray-quit", false, {}, {}, {0}},
      // The exit request passes the run-event handler, which holds it back while recording.
      {"tray-quit", true, {}, {}, {}},
      {"lock-now", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.recording ? " while recording" : ""));
    Menus m;
    m.recording = c.recording;
    menu::on_tray_menu(m.app, c.id);
    EXPECT_EQ(m.window->calls(), c.window_calls);
    EXPECT_EQ(m.queued(), c.events);
    // exits holds only exits that went through, while exit_requests holds every request, so a quit
    // while recording shows a request and no exit.
    EXPECT_EQ(m.fw.exits, c.exits);
    EXPECT_EQ(m.locked(), c.locks);
    EXPECT_EQ(m.stops, c.stops);
    EXPECT_EQ(m.update_checks, c.update_checks);
    if (c.id == "tray-quit") {
      EXPECT_EQ(m.fw.exit_requests, std::vector<int>{0});
    }
  }
}

TEST(Menu, ZoomStepsKeepTheFactorBetweenHalfAndThree) {
  Menus m;
  menu::on_menu(m.app, "zoom-in");
  menu::on_menu(m.app, "zoom-in");
  // Each step adds 0.1, so two steps from 1.0 give 1.2000000000000002 in double arithmetic; twenty
  // steps reach the top, where the factor is held at 3.0.
  EXPECT_EQ(m.zoom(), 1.2000000000000002);
  for (int i = 2; i < 20; ++i) menu::on_menu(m.app, "zoom-in");
  EXPECT_EQ(m.zoom(), 3.0);
  menu::on_menu(m.app, "zoom-in");
  EXPECT_EQ(m.zoom(), 3.0);
  menu::on_menu(m.app, "zoom-reset");
  EXPECT_EQ(m.zoom(), 1.0);
  // Five steps down from 1.0 leave 0.5000000000000001, just above the floor; the next step would
  // go below 0.5 and is held at 0.5.
  for (int i = 0; i < 5; ++i) menu::on_menu(m.app, "zoom-out");
  EXPECT_EQ(m.zoom(), 0.5000000000000001);
  menu::on_menu(m.app, "zoom-out");
  EXPECT_EQ(m.zoom(), 0.5);
  menu::on_menu(m.app, "zoom-out");
  EXPECT_EQ(m.zoom(), 0.5);
  EXPECT_EQ(m.app.state<menu::Zoom>()->factor, 0.5);
  // Zooming acts on the window and the stored factor only, and queues nothing for the page.
  EXPECT_TRUE(m.queued().empty());
}

TEST(Menu, ZoomWithoutTheWindowOnlyKeepsTheFactor) {
  fakes::FakeFramework fw;
  core::App app{fw};
  app.manage<menu::Zoom>("Zoom");
  menu::on_menu(app, "zoom-in");
  // With no main window the factor still moves; EXPECT_DOUBLE_EQ allows for the rounding of 1.0 +
  // 0.1.
  EXPECT_DOUBLE_EQ(app.state<menu::Zoom>()->factor, 1.1);
}

TEST(Menu, HotKeyPressesAskForANewMessageAndReleasesDoNot) {
  Menus m;
  // Only presses queue compose; the release in between adds nothing.
  menu::on_hotkey(m.app, "Control+Alt+Super+N", true);
  menu::on_hotkey(m.app, "Control+Alt+Super+N", false);
  menu::on_hotkey(m.app, "Control+Alt+Super+N", true);
  json compose = {{"id", "compose"}, {"type", "menu"}};
  EXPECT_EQ(m.queued(), (std::vector<json>{compose, compose}));
}

// One entry as the menu shows it: its kind, id, label and accelerator.
using Row = std::tuple<std::string, std::string, std::string, std::string>;

// Flattens a submenu into rows for comparison. A standard entry's kind carries its name, and a
// value outside the switch shows as "?".
std::vector<Row> rows_of(const platform::Submenu& menu) {
  using platform::StandardEntry;
  auto standard = [](StandardEntry e) -> std::string {
    switch (e) {
      case StandardEntry::about: return "about";
      case StandardEntry::hide: return "hide";
      case StandardEntry::show_all: return "show all";
      case StandardEntry::quit: return "quit";
      case StandardEntry::undo: return "undo";
      case StandardEntry::redo: return "redo";
      case StandardEntry::cut: return "cut";
      case StandardEntry::copy: return "copy";
      case StandardEntry::paste: return "paste";
      case StandardEntry::select_all: return "select all";
      case StandardEntry::full_screen: return "full screen";
      case StandardEntry::minimize: return "minimize";
      case StandardEntry::zoom: return "zoom";
    }
    return "?";
  };
  std::vector<Row> rows;
  for (const auto& e : menu.entries) {
    std::string kind = e.kind == platform::MenuEntry::Kind::item        ? "item"
                       : e.kind == platform::MenuEntry::Kind::separator ? "-"
                                                                        : "standard " + standard(e.standard);
    rows.emplace_back(kind, e.id, e.label, e.accelerator);
  }
  return rows;
}

TEST(Menu, MenuBarMenuByMenu) {
  const Row sep{"-", "", "", ""};
  auto standard = [](const char* which) { return Row{std::string("standard ") + which, "", "", ""}; };
  auto item = [](const char* id, const char* label, const char* accelerator = "") {
    return Row{"item", id, label, accelerator};
  };
  struct Menu {
    std::string title;
    std::vector<Row> rows;
    bool windows_menu = false, help_menu = false;
  };
  // For each menu, the expected rows in order, plus whether the platform should treat it as the
  // Window or Help menu.
  const Menu expected[] = {
      {"Velsor Inbox",
       {standard("about"), sep, item("settings", "Settings…", "Cmd+,"), sep,
        item("check-updates", "Check for Updates…"), sep, standard("hide"), standard("show all"),
        sep, standard("quit")}},
      {"File",
       {item("compose", "New Message", "Cmd+N"), item("record-meeting", "Record Meeting…"), sep,
        item("close", "Close Window", "Cmd+W")}},
      {"Edit",
       {standard("undo"), standard("redo"), sep, standard("cut"), standard("copy"),
        standard("paste"), standard("select all")}},
      {"View",
       {item("sidebar", "Toggle Sidebar", "Cmd+\\"), sep,
        item("accountfinder", "Go to Inbox…", "Cmd+0"),
        item("zoom-reset", "Actual Size", "Cmd+Shift+0"), item("zoom-in", "Zoom In", "Cmd+="),
        item("zoom-out", "Zoom Out", "Cmd+-"), sep, standard("full screen")}},
      {"Window", {standard("minimize"), standard("zoom"), sep, item("show", "Velsor Inbox")}, true},
      {"Help",
       {item("help", "Keyboard Shortcuts"), item("website", "Velsor Inbox on the Web")}, false,
       true},
  };
  // The version and website feed only the About panel, whose link label is the website's host.
  auto bar = menu::menu_bar("1.0.9", "https://velsor.example");
  ASSERT_EQ(bar.submenus.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& menu = bar.submenus[i];
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(menu.title, expected[i].title);
    EXPECT_EQ(rows_of(menu), expected[i].rows);
    EXPECT_EQ(menu.windows_menu, expected[i].windows_menu);
    EXPECT_EQ(menu.help_menu, expected[i].help_menu);
  }
  const auto& about = bar.about;
  EXPECT_EQ(std::vector<std::string>({about.name, about.version, about.website, about.website_label}),
            (std::vector<std::string>{"Velsor Inbox", "1.0.9", "https://velsor.example",
                                      "velsor.example"}));
  // The link text is the host alone, without the port.
  EXPECT_EQ(menu::menu_bar("1.0.9", "https://127.0.0.1:47510").about.website_label, "127.0.0.1");
}

TEST(Hotkey, ParsesModifiersAndOneKey) {
  struct Case {
    std::string text;
    platform::Hotkey key;
  };
  // The fields run Control, Alt, Shift, Super, then the key. Ctrl is Control, Option is Alt, and
  // Command, Cmd and lower-case meta are Super. Letters come out lower-case, F keys keep their
  // name, and Space, comma, equal and grave are spelled out as words.
  const Case cases[] = {
      {"Control+Alt+Super+N", {true, true, false, true, "n"}},
      {"Ctrl+Shift+F5", {true, false, true, false, "F5"}},
      {"Option+Command+Space", {false, true, false, true, "space"}},
      {"Cmd+0", {false, false, false, true, "0"}},
      {"meta+,", {false, false, false, true, "comma"}},
      {"Control+Shift+=", {true, false, true, false, "equal"}},
      {"Alt+`", {false, true, false, false, "grave"}},
  };
  for (const auto& c : cases) {
    auto key = menu::parse_hotkey(c.text);
    ASSERT_TRUE(key) << c.text << ": " << key.error();
    EXPECT_EQ(*key, c.key) << c.text;
  }
}

TEST(Hotkey, RefusesWhatIsNotAHotKey) {
  // Each refusal has its own message quoting the offending part. Shift alone does not count as the
  // modifier a hot key needs.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the hot key is empty"},
      {"Control+Alt", "no key after the modifiers"},
      {"Control+Banana", "unknown key \"Banana\""},
      {"Hyper+N", "unknown modifier \"Hyper\""},
      {"Alt+Option+N", "modifier \"Option\" given twice"},
      {"Control++N", "an empty part between two \"+\""},
      {"Control+F25", "unknown key \"F25\""},
      // A character that its key types only with Shift: the hot key names Shift and the key.
      {"Control++", "unknown key \"+\""},
      {"Control+!", "unknown key \"!\""},
      {"Control+Plus", "unknown key \"Plus\""},
      // Without Control, Alt or Super the key would be taken from everything that types.
      {"N", "a hot key needs Control, Alt or Super"},
      {"Shift+N", "a hot key needs Control, Alt or Super"},
      {"F5", "a hot key needs Control, Alt or Super"},
  };
  for (const auto& [text, why] : cases) {
    auto key = menu::parse_hotkey(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error(), why) << text;
  }
}

TEST(Hotkey, DesktopJsonNamesTheKeyOrTheDefaultStands) {
  const platform::Hotkey fallback{true, true, false, true, "n"};
  struct Case {
    std::optional<std::string> file;
    platform::Hotkey key;
    std::string err;
  };
  // Only a string newMessageHotkey inside a JSON object is used. A missing file, an array, another
  // value type, text that is not JSON and a string with a bad byte all fall back to the default
  // silently. A string that fails parse_hotkey is reported in one line, with its text escaped and
  // the reason given, and the default stands.
  const Case cases[] = {
      {std::nullopt, fallback, ""},
      {R"({"newMessageHotkey":"Ctrl+Shift+M","titlebar":"native"})", {true, false, true, false, "m"}, ""},
      {R"(["Ctrl+M"])", fallback, ""},
      {R"({"newMessageHotkey":5})", fallback, ""},
      {"not json", fallback, ""},
      {"{\"newMessageHotkey\":\"\xFF\"}", fallback, ""},
      {R"({"newMessageHotkey":"Ctrl+\"Q\""})", fallback,
       "desktop.json: bad newMessageHotkey \"Ctrl+\\\"Q\\\"\" (unknown key \"\"Q\"\"); using "
       "Control+Alt+Super+N\n"},
      {R"({"newMessageHotkey":"N"})", fallback,
       "desktop.json: bad newMessageHotkey \"N\" (a hot key needs Control, Alt or Super); using "
       "Control+Alt+Super+N\n"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, framework and app, so one desktop.json does not leak into the
    // next.
    fakes::TempDir dir;
    fakes::FakeFramework fw;
    fw.fake_paths.dir = dir.path();
    core::App app{fw};
    if (c.file) std::ofstream(dir.path() / "desktop.json") << *c.file;
    testing::internal::CaptureStderr();
    auto key = menu::new_message_hotkey(app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.file.value_or("none");
    EXPECT_EQ(key, c.key) << c.file.value_or("none");
  }
}

TEST(Hotkey, DesktopJsonThatIsNotAFileToReadGivesTheDefaultAndNeverBlocks) {
  const platform::Hotkey fallback{true, true, false, true, "n"};
  const std::string configured = R"({"newMessageHotkey":"Ctrl+Shift+M"})";
  fakes::TempDir dir;
  fakes::FakeFramework fw;
  fw.fake_paths.dir = dir.path();
  core::App app{fw};
  auto file = dir.path() / "desktop.json";
  auto hotkey = [&app] {
    return fakes::finishes([&app] { return menu::new_message_hotkey(app); }, "the hot key");
  };
  // Unlike the lock file, an unreadable desktop.json gives the default without any stderr output.
  for (const auto& entry : fakes::UNREADABLE_SETTINGS) {
    SCOPED_TRACE(entry.name);
    std::filesystem::remove_all(file);
    entry.make(file, configured);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hotkey(), fallback);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  std::filesystem::remove_all(file);
  // Through the link to a good file, the configured key is read and used.
  fakes::link_to_good_file(file, configured);
  EXPECT_EQ(hotkey(), (platform::Hotkey{true, false, true, false, "m"}));
}

TEST(Hotkey, AKeyThatCannotBeHadLeavesTheDefaultInItsPlace) {
  const platform::Hotkey fallback{true, true, false, true, "n"}, own{true, true, false, false, "m"};
  const std::string line = "could not register the New Message hotkey: ";
  struct Case {
    const char* name;
    bool configured;                  // desktop.json names Control+Alt+M
    std::optional<std::string> none;  // this session has no hot keys at all
    std::vector<std::string> refusals;  // told, in turn, to the keys registered so far
    std::vector<platform::Hotkey> registered;
    std::string err;
  };
  // When the configured key is refused, the refusal is logged and the default is registered, so
  // two keys end up registered. When the default is refused, the refusal is logged with no further
  // fallback. A session without hot keys logs one line and registers nothing more.
  const Case cases[] = {
      {"own key taken", true, std::nullopt, {"<Control><Alt>m: another program holds this key"},
       {own, fallback},
       line + "<Control><Alt>m: another program holds this key; using Control+Alt+Super+N\n"},
      {"own key and the default refused", true, std::nullopt, {"first", "second"}, {own, fallback},
       line + "first; using Control+Alt+Super+N\n" + line + "second\n"},
      {"own key grabbed", true, std::nullopt, {}, {own}, ""},
      // The default has nothing to fall back to.
      {"default refused", false, std::nullopt, {"taken"}, {fallback}, line + "taken\n"},
      // No other key would fare better.
      {"no hot keys here", true, "global hot keys need an X11 session", {}, {own},
       line + "global hot keys need an X11 session\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir dir;
    fakes::FakeFramework fw;
    fw.fake_paths.dir = dir.path();
    fw.hotkey_error = c.none;
    core::App app{fw};
    if (c.configured) std::ofstream(dir.path() / "desktop.json") << R"({"newMessageHotkey":"Control+Alt+M"})";
    testing::internal::CaptureStderr();
    menu::register_new_message_hotkey(app);
    // Refused later, as a grab that waits for the window is.
    for (std::size_t i = 0; i < c.refusals.size(); ++i) {
      ASSERT_LT(i, fw.hotkey_refused.size());
      // Copied rather than referenced, because calling it can register the default and append to
      // hotkey_refused, which may reallocate the vector out from under a reference.
      auto refuse = fw.hotkey_refused[i];  // the call registers more
      refuse(c.refusals[i]);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    // registered_hotkeys lists every registration attempt in order, refused ones included.
    EXPECT_EQ(fw.registered_hotkeys, c.registered);
  }
}

}  // namespace

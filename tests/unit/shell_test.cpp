#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "applock/lock_state.h"
#include "bridge/bridge.h"
#include "bridge/responder.h"
#include "build_config.h"
#include "core/url.h"
#include "fakes/fake_framework.h"
#include "fakes/fake_reply.h"
#include "fakes/temp_dir.h"
#include "fakes/wait.h"
#include "mainwindow/main_window.h"
#include "shell/commands.h"
#include "shell/events.h"
#include "shell/navigation.h"
#include "shell/run.h"
#include "shell/setup.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* SERVICE = "https://velsor.example/";
// The start page of this build's manifest (test builds point at a loopback service).
const std::string BUILD_START = std::string(build_config::service_origin) + "/";

// A running shell on the fake framework: run, setup and the main window, as at start-up.
// Like the process, it is never torn down: its background threads wait on its clock.
struct Shell {
  Shell() {
    fw.fake_paths.dir = std::nullopt;
    rc = shell::run_with(fw, &app);
  }

  // Calls a command as the channel would, from the main window.
  std::shared_ptr<fakes::Answer> call(const std::string& name, json args = json::object()) {
    auto answer = std::make_shared<fakes::Answer>();
    platform::Invocation inv{name, std::move(args), fw.window("main"),
                             std::make_unique<fakes::FakeReply>(answer)};
    found = fw.command(inv);
    fw.pool.run_tasks();
    fw.lock_pool.run_tasks();
    return answer;
  }

  fakes::FakeFramework& fw = *new fakes::FakeFramework;
  core::App* app = nullptr;
  int rc = -1;
  bool found = false;
};

// The modules on the fake framework without run: for the bridge and the window life.
struct Core {
  Core() {
    manifest::attach(app, std::make_shared<manifest::AppManifest>(
        manifest::build_for("https://velsor.example", "key")));
    bridge = &app.manage<bridge::Bridge>("Bridge");
    window = fw.add_window("main", SERVICE);
  }
  std::vector<json> delivered() { return window->view.take_events(); }
  fakes::FakeFramework fw;
  core::App app{fw};
  bridge::Bridge* bridge;
  std::shared_ptr<fakes::FakeWindow> window;
};

TEST(Run, RegistersServicesStateAndHandlersInOrder) {
  Shell s;
  EXPECT_EQ(s.rc, 0);
  std::vector<std::string> expected = {
      "single_instance", "deep_links:velsorinbox,mailto", "url_opener", "notifications",
      "window_state:size,position,maximized,fullscreen,", "hotkeys", "updater",
      "on_command", "on_window_event", "on_setup", "build", "run"};
  auto calls = s.fw.calls();
  calls.resize(std::min(calls.size(), expected.size()));
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(s.app->registration_order(),
            (std::vector<std::string>{"AuthState", "Bridge", "Zoom", "poll::PollState",
                                      "capture::CaptureState", "services::Pending",
                                      "applock::LockState", "tray::Handles", "updates::Found"}));
  EXPECT_EQ(s.fw.config.app_id, "example.velsor.inbox");
  EXPECT_EQ(s.fw.config.version, "1.0.9");
  ASSERT_EQ(s.fw.config.updater.endpoints.size(), 1u);
  EXPECT_FALSE(s.fw.setup_error);
  EXPECT_EQ(s.fw.fake_activity.reason, "Velsor Inbox checks for new mail while its window is closed");
  EXPECT_EQ(s.fw.fake_activity.options, 0xEFFFFFu);
}

TEST(Run, SecondLaunchShowsTheWindowAndDropsItsArguments) {
  Shell s;
  auto w = s.fw.main_window();
  w->clear_calls();
  s.fw.second_launch({"velsor-inbox", "https://evil.test/"}, "/tmp");
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_EQ(w->view.url, BUILD_START);
}

TEST(Setup, MainWindowFromTheManifestWithTheShellLineFirst) {
  Shell s;
  ASSERT_EQ(s.fw.specs.size(), 1u);
  const auto& spec = s.fw.specs[0];
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url, BUILD_START);
  EXPECT_EQ(spec.width, 1280);
  EXPECT_EQ(spec.min_height, 520);
  EXPECT_FALSE(spec.drag_drop);
  const std::string line =
      "window.__VELSOR_SHELL__={os:\"macos\",version:\"1.0.9\",customTitlebar:false,locked:false};\n";
  EXPECT_EQ(spec.init_script.substr(0, line.size()), line);
  EXPECT_TRUE(shell::init_script("1.0.9", true)
                  .starts_with("window.__VELSOR_SHELL__={os:\"macos\",version:\"1.0.9\","
                               "customTitlebar:false,locked:true};\n// Injected"));
}

TEST(Setup, LockOnInTheSettingsStartsLocked) {
  auto dir = std::filesystem::temp_directory_path() / ("velsor-setup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "app-lock.json") << "{\"enabled\":true,\"minutes\":30}";
  }
  auto& fw = *new fakes::FakeFramework;
  fw.fake_paths.dir = dir;
  // No sound server: nothing can record.
  fw.fake_audio.answer = {platform::AudioProbe::Server::absent, false, false};
  shell::run_with(fw);
  EXPECT_NE(fw.specs.at(0).init_script.find("locked:true};\n"), std::string::npos);
  // The window opens under its cover: the first page never shows.
  EXPECT_TRUE(fw.specs.at(0).covered);
  EXPECT_TRUE(fw.main_window()->is_covered());
  // "Lock Now" follows the setting; "Record Meeting…" stays off where nothing can record.
  auto item = fw.fake_status_item();
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->enabled["tray-lock"]);
  fw.pool.run_tasks();
  EXPECT_FALSE(item->enabled["tray-record"]);
  std::filesystem::remove_all(dir);
}

TEST(Setup, SettingsFilesThatAreNotFilesNeverHoldUpTheStart) {
  fakes::TempDir dir;
  ::mkfifo((dir.path() / "app-lock.json").c_str(), 0600);
  ::mkfifo((dir.path() / "desktop.json").c_str(), 0600);
  auto& fw = *new fakes::FakeFramework;
  fw.fake_paths.dir = dir.path();
  testing::internal::CaptureStderr();
  // The start runs on a thread of its own, its main thread from then on (before the start,
  // no other thread asks which one it is).
  int rc = fakes::finishes(
      [&fw] {
        fw.main_loop.set_main_thread(std::this_thread::get_id());
        return shell::run_with(fw);
      },
      "a start with FIFOs for settings files");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(fw.setup_error);
  // The lock stays on, as for any file that is there and cannot be used; the hot key is the
  // default one.
  EXPECT_TRUE(fw.specs.at(0).covered);
  EXPECT_NE(err.find("app-lock.json cannot be used (it is not a regular file); "
                     "the app lock stays on\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(fw.registered_hotkeys, (std::vector<platform::Hotkey>{{true, true, false, true, "n"}}));
}

TEST(Setup, RemovesWhatWritersThatDiedLeftInTheConfigurationFolder) {
  fakes::TempDir dir;
  const fs::path dead = dir.path() / "app-lock.json.tmp-4242-0",
                 live = dir.path() / ".window-state.json.tmp-4243-1",
                 other = dir.path() / "notes.txt";
  for (const auto& p : {dead, live, other}) std::ofstream(p) << "{}";
  // Another process's writer, still at work, holds its file locked.
  int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto& fw = *new fakes::FakeFramework;
  fw.fake_paths.dir = dir.path();
  ASSERT_EQ(shell::run_with(fw), 0);
  ::close(held);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
}

TEST(Setup, RecordMeetingWaitsForTheWindowAndForTheSoundServerOffTheMainThread) {
  auto& fw = *new fakes::FakeFramework;
  fw.fake_audio.answer = {platform::AudioProbe::Server::answered, true, true};
  fw.keep_off_screen = true;
  shell::run_with(fw);
  auto item = fw.fake_status_item();
  ASSERT_TRUE(item);
  // Nothing competes with the window's first frame: no task asks before it is on screen.
  EXPECT_EQ(fw.pool.pending(), 0u);
  fw.put_on_screen();
  // The setup step has not asked the server itself: the entry is off until the task answers.
  EXPECT_TRUE(fw.fake_audio.deadlines.empty());
  EXPECT_FALSE(item->enabled["tray-record"]);
  fw.pool.run_tasks();
  EXPECT_EQ(fw.fake_audio.deadlines.size(), 1u);
  EXPECT_TRUE(item->enabled["tray-record"]);
}

TEST(Setup, NoStatusItemOrHotKeyOnlySaysSoAndABadMenuBarFailsTheStep) {
  {
    auto& fw = *new fakes::FakeFramework;
    fw.status_item_error = "no status area";
    fw.hotkey_error = "global hot keys need an X11 session";
    testing::internal::CaptureStderr();
    shell::run_with(fw);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fw.setup_error);
    EXPECT_NE(err.find("could not create the tray icon: no status area\n"), std::string::npos);
    EXPECT_NE(err.find("could not register the New Message hotkey: global hot keys need an X11 "
                       "session\n"),
              std::string::npos);
    // The default hot key, and the menus route to on_menu.
    EXPECT_EQ(fw.registered_hotkeys,
              (std::vector<platform::Hotkey>{{true, true, false, true, "n"}}));
    ASSERT_TRUE(fw.menu_event && fw.menu_bar);
    EXPECT_EQ(fw.menu_bar->submenus.size(), 6u);
    fw.main_window()->clear_calls();
    fw.menu_event("show");
    EXPECT_EQ(fw.main_window()->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  }
  {
    auto& fw = *new fakes::FakeFramework;
    fw.menu_bar_error = "no menu bar";
    shell::run_with(fw);
    EXPECT_EQ(fw.setup_error.value_or(""), "no menu bar");
  }
}

TEST(Setup, StartUrlFromTheEnvironment) {
  manifest::WindowEntry entry;
  entry.url = SERVICE;
  struct Case {
    const char* env;
    const char* url;
    const char* origin;  // nullptr: none
  } cases[] = {
      {nullptr, SERVICE, "https://velsor.example"},
      {"https://other.test:8443/x", "https://other.test:8443/x", "https://other.test:8443"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"data:text/html,hi", "data:text/html,hi", nullptr},
      {"not a url", SERVICE, "https://velsor.example"},
      {"", SERVICE, "https://velsor.example"},
      {"https://bad\xff.test/", SERVICE, "https://velsor.example"},
  };
  for (const auto& c : cases) {
    auto page = shell::start_page(entry, c.env);
    EXPECT_EQ(page.url, c.url) << (c.env ? c.env : "(unset)");
    if (c.origin) {
      ASSERT_TRUE(page.start_origin);
      EXPECT_EQ(page.start_origin->serialize(), c.origin);
    } else {
      EXPECT_FALSE(page.start_origin);
    }
  }
}

// Each step relies on what the steps before it made: the page script reads the lock state, a
// link of the launch needs the window, the banners and the menus, and "Lock Now" the status item.
TEST(Setup, AsksTheFrameworkStepByStepInOrder) {
  auto& fw = *new fakes::FakeFramework;
  fw.launched_with = {"mailto:ann"};
  shell::run_with(fw);
  ASSERT_FALSE(fw.setup_error);
  auto calls = fw.calls();
  auto run = std::find(calls.begin(), calls.end(), "run");
  ASSERT_NE(run, calls.end());
  EXPECT_EQ(std::vector<std::string>(run + 1, calls.end()),
            (std::vector<std::string>{
                "config_dir",  // what dead writers left there
                "config_dir",  // the lock settings
                "status_item:main",
                "when_on_screen",  // whether a meeting can be recorded
                "window:main",
                "action_type:velsor.mail",
                "banner_listener",
                "banner_delegate",
                "categories:velsor.mail,velsor.mail.all",
                "menu_bar",
                "menu_event",
                "subscribe_deep_links",
                "launch_urls",
                "config_dir",  // desktop.json
                "register_hotkey",
                "activity",
                "services",
                "status_item.enabled:tray-lock=off",
            }));
  // The About entry names this build's version and service.
  ASSERT_TRUE(fw.menu_bar);
  const auto& about = fw.menu_bar->about;
  EXPECT_EQ(std::vector<std::string>({about.name, about.version, about.website}),
            (std::vector<std::string>{"Velsor Inbox", "1.0.9", std::string(build_config::service_origin)}));
}

TEST(Setup, LinksOfTheLaunchAndOfLaterLaunchesReachThePage) {
  auto& fw = *new fakes::FakeFramework;
  fw.fake_paths.dir = std::nullopt;
  fw.launched_with = {"mailto:ann", "velsorinbox://compose?subject=two"};
  core::App* app = nullptr;
  shell::run_with(fw, &app);
  ASSERT_TRUE(fw.deep_link_receiver);
  fw.deep_link_receiver("velsorinbox://compose?to=bob");
  json taken = bridge::take_ready(*app->state<bridge::Bridge>(), BUILD_START);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0]["to"], json::array({"ann"}));
  EXPECT_EQ(taken[1]["subject"], "two");
  EXPECT_EQ(taken[2]["to"], json::array({"bob"}));
  // The rich banners are installed, after the plain type.
  EXPECT_EQ(fw.fake_notifications.categories.size(), 2u);
  EXPECT_EQ(fw.fake_notifications.action_types.size(), 1u);
}

TEST(Commands, NativeAuthBeginOpensTheBrowserFromTheCallingPage) {
  Shell s;
  auto answer = s.call("native_auth_begin", {{"link", "l"}});
  EXPECT_TRUE(s.found);
  EXPECT_EQ(answer->json, "null");
  ASSERT_EQ(s.fw.fake_opener.opened.size(), 1u);
  EXPECT_TRUE(s.fw.fake_opener.opened[0].starts_with(std::string(build_config::service_origin) +
                                                     "/api/auth/native/start?state="));
  auto bad = s.call("native_auth_begin", {{"hint", 5}});
  EXPECT_TRUE(bad->error);
  EXPECT_EQ(s.fw.fake_opener.opened.size(), 1u);
}

TEST(Setup, NoMainWindowEntryOrAWindowThatCannotBeMadeFailsTheStep) {
  {
    // A manifest without the entry "main": the step ends before it asks for any window.
    fakes::FakeFramework fw;
    core::App app{fw};
    auto m = manifest::build_for("https://velsor.example", "key");
    for (auto& w : m.windows) w.label = "other";
    manifest::attach(app, std::make_shared<manifest::AppManifest>(std::move(m)));
    auto r = shell::on_setup(app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no main window in " + std::string(manifest::CONFIG_FILE_NAME));
    EXPECT_EQ(fw.calls(), (std::vector<std::string>{"config_dir", "config_dir", "status_item:main",
                                                    "when_on_screen"}));
  }
  {
    auto& fw = *new fakes::FakeFramework;
    fw.create_error = "no display";
    shell::run_with(fw);
    EXPECT_EQ(fw.setup_error.value_or(""), "no display");
    EXPECT_EQ(fw.calls().back(), "window:main");  // nothing after it
  }
}

TEST(Commands, UnknownNamesAreLeftToTheChannel) {
  Shell s;
  for (const char* name : {"Native_ready", "native_ready ", "", "nope", "win_closer"}) {
    auto a = s.call(name);
    EXPECT_FALSE(s.found) << name;
    EXPECT_EQ(a->count, 0) << name;
  }
}

TEST(Commands, NativeReadyAnswersTheQueueOnceAndNotificationsAreGranted) {
  Shell s;
  auto first = s.call("native_ready");
  EXPECT_TRUE(s.found);
  EXPECT_EQ(first->json.value_or(""), "[]");
  EXPECT_EQ(s.call("native_ready")->json.value_or(""), "[]");
  EXPECT_EQ(s.call("notification_permission")->json.value_or(""), "\"granted\"");
  EXPECT_EQ(s.call("notification_request")->json.value_or(""), "\"granted\"");
}

TEST(Commands, LockStatusAnswersTheStatusRecord) {
  Shell s;
  auto a = s.call("lock_status");
  EXPECT_EQ(a->json.value_or(""), (applock::Status{.available = true, .minutes = 5}.to_json()));
}

// The grant look-up as run hands it to the framework, against the page that calls.
TEST(Run, TheGrantLookUpChecksTheCallingPage) {
  Shell s;
  const auto& grant = s.fw.config.grant;
  ASSERT_TRUE(grant);
  auto origin = core::origin_of(build_config::service_origin);
  ASSERT_TRUE(origin);
  auto with = [&](std::string scheme, std::string host, std::uint16_t port) {
    return core::Origin{std::move(scheme), std::move(host), port}.serialize();
  };
  const std::uint16_t other_port = origin->port == 8443 ? 9443 : 8443;
  const std::string service = origin->serialize();
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {service + "/", true},
      {service + "/mail/inbox?x=1", true},
      {service, true},
      {with("https", "www." + origin->host, origin->port) + "/", false},
      {with("https", origin->host, other_port) + "/", false},
      {with("http", origin->host, origin->port) + "/", false},
      {"https://evil.test/", false},
      {"velsor://app/index.html", true},
      {"velsor://app/offline.html", true},
      {"velsor://other/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grant("lock_status", "main", c.url), c.allowed) << c.url;
    EXPECT_EQ(grant("native_ready", "main", c.url), c.allowed) << c.url;
  }
  // The window and the command count too.
  EXPECT_FALSE(grant("lock_status", "other", service + "/"));
  EXPECT_FALSE(grant("win_close", "main", service + "/"));
  EXPECT_FALSE(grant("no_such_command", "main", service + "/"));
}

TEST(Commands, WindowCommandsNeverFail) {
  Shell s;
  auto w = s.fw.main_window();
  w->state_unreadable = true;
  w->clear_calls();
  EXPECT_EQ(s.call("win_is_maximized")->json.value_or(""), "false");
  EXPECT_EQ(s.call("toggle_maximize")->json.value_or(""), "null");
  EXPECT_EQ(w->calls(), std::vector<std::string>{"maximize"});
  w->state_unreadable = false;
  EXPECT_EQ(s.call("win_is_maximized")->json.value_or(""), "true");
  s.call("toggle_maximize");
  s.call("win_minimize");
  s.call("start_drag");
  s.call("win_close");
  EXPECT_EQ(w->calls(), (std::vector<std::string>{"maximize", "unmaximize", "minimize",
                                                  "start_drag", "hide"}));
}

TEST(Commands, ArgumentReaders) {
  json a = json::parse(R"({"s":"x","n":null,"t":true,"i":-4,"u":4294967295,"big":4294967296,
                          "f":1.5,"e":1e2,"neg":-1,"str":"5","min":-9223372036854775808,
                          "over":9223372036854775808})");
  EXPECT_EQ(bridge::args::text(a, "s").value(), "x");
  EXPECT_FALSE(bridge::args::text(a, "n"));
  EXPECT_FALSE(bridge::args::text(a, "missing"));
  EXPECT_FALSE(bridge::args::optional_text(a, "n").value());
  EXPECT_FALSE(bridge::args::optional_text(a, "missing").value());
  EXPECT_EQ(bridge::args::optional_text(a, "s").value().value(), "x");
  EXPECT_FALSE(bridge::args::optional_text(a, "t"));
  EXPECT_TRUE(bridge::args::boolean(a, "t").value());
  EXPECT_FALSE(bridge::args::boolean(a, "i"));
  EXPECT_EQ(bridge::args::u32(a, "u").value(), 4294967295u);
  for (const char* bad : {"big", "f", "neg", "str", "n", "missing"})
    EXPECT_FALSE(bridge::args::u32(a, bad)) << bad;
  EXPECT_EQ(bridge::args::i64(a, "i").value(), -4);
  EXPECT_EQ(bridge::args::i64(a, "min").value(), INT64_MIN);
  for (const char* bad : {"f", "str", "over", "n"}) EXPECT_FALSE(bridge::args::i64(a, bad)) << bad;
  EXPECT_FALSE(bridge::args::text(json::array(), "s"));
}

TEST(Commands, AnAnswerIsOwedExactlyOnce) {
  auto answer = std::make_shared<fakes::Answer>();
  {
    bridge::Responder r(std::make_unique<fakes::FakeReply>(answer));
    r.json(true);
    r.error("late");
  }
  EXPECT_EQ(answer->count, 1);
  EXPECT_EQ(answer->json.value_or(""), "true");
  auto dropped = std::make_shared<fakes::Answer>();
  { bridge::Responder r(std::make_unique<fakes::FakeReply>(dropped)); }
  EXPECT_EQ(dropped->count, 1);
  EXPECT_TRUE(dropped->error);
}

TEST(Bridge, QueuesAtMostTwentyUntilReadyOldestFirst) {
  Core c;
  for (int i = 0; i < 25; ++i) bridge::emit(c.app, {{"type", "menu"}, {"id", std::to_string(i)}});
  EXPECT_TRUE(c.delivered().empty());
  json taken = bridge::take_ready(*c.bridge);
  ASSERT_EQ(taken.size(), 20u);
  EXPECT_EQ(taken[0]["id"], "0");
  EXPECT_EQ(taken[19]["id"], "19");
  EXPECT_EQ(bridge::take_ready(*c.bridge), json::array());
  // Ready: an event goes out at once, written compactly with its keys in byte order.
  bridge::emit(c.app, {{"type", "menu"}, {"id", "new"}});
  EXPECT_EQ(c.window->view.pending.size(), 1u);
  EXPECT_EQ(c.window->view.pending[0].first,
            "window.dispatchEvent(new CustomEvent('velsor:native',{detail:{\"id\":\"new\",\"type\":\"menu\"}}))");
  EXPECT_EQ(c.delivered().size(), 1u);
}

TEST(Bridge, APageLoadStartQueuesAgainAndKeepsWhatWasQueued) {
  Core c;
  bridge::emit(c.app, {{"type", "menu"}, {"id", "early"}});
  bridge::page_load_started(*c.bridge);
  bridge::emit(c.app, {{"type", "menu"}, {"id", "late"}});
  json taken = bridge::take_ready(*c.bridge);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1]["id"], "late");
  bridge::page_load_started(*c.bridge);
  bridge::emit(c.app, {{"type", "menu"}, {"id", "after reload"}});
  EXPECT_TRUE(c.delivered().empty());
}

TEST(Bridge, ALoadThatEndsWithoutReplacingThePageGivesItWhatCameMeanwhile) {
  Shell shell;
  auto& load = shell.fw.specs.at(0).on_page_load;
  auto& view = shell.fw.main_window()->view;
  auto* b = shell.app->state<bridge::Bridge>();
  bridge::take_ready(*b);  // the page shown is listening

  // A load starts (a reload, a link): events wait for the page that comes...
  load(platform::PageLoad::started);
  bridge::emit(*shell.app, {{"type", "open"}, {"threadId", "t1"}});
  EXPECT_TRUE(view.take_events().empty());
  // ...and it never comes (refused, a download): the page that stayed hears them now.
  load(platform::PageLoad::abandoned);
  EXPECT_EQ(view.take_events(), std::vector<json>{json::parse(R"({"threadId":"t1","type":"open"})")});
  bridge::emit(*shell.app, {{"type", "menu"}, {"id", "next"}});
  EXPECT_EQ(view.take_events().size(), 1u);

  // A load that replaces the page: what came between its start and its end waits for the new
  // page's native_ready.
  load(platform::PageLoad::started);
  bridge::emit(*shell.app, {{"type", "open"}, {"threadId", "t2"}});
  load(platform::PageLoad::finished);
  load(platform::PageLoad::abandoned);  // a stray end changes nothing
  EXPECT_TRUE(view.take_events().empty());
  EXPECT_EQ(bridge::take_ready(*b), json::array({json::parse(R"({"threadId":"t2","type":"open"})")}));

  // A page that was not listening stays so when the load is abandoned.
  load(platform::PageLoad::started);
  load(platform::PageLoad::finished);
  load(platform::PageLoad::started);
  bridge::emit(*shell.app, {{"type", "menu"}, {"id", "kept"}});
  load(platform::PageLoad::abandoned);
  EXPECT_TRUE(view.take_events().empty());
  EXPECT_EQ(bridge::take_ready(*b).size(), 1u);
}

TEST(Bridge, WhatComesWhileTheWebProcessIsGoneWaitsForTheNextPage) {
  Shell shell;
  auto& load = shell.fw.specs.at(0).on_page_load;
  auto& view = shell.fw.main_window()->view;
  auto* b = shell.app->state<bridge::Bridge>();
  const std::string origin(build_config::service_origin);
  const json menu = {{"id", "compose"}, {"type", "menu"}};
  const json compose = {{"subject", "s"}, {"type", "compose"}};
  const json auth = {{"code", "c"}, {"type", "auth"}, {"verifier", "v"}};

  for (bool mid_load : {false, true}) {
    SCOPED_TRACE(mid_load ? "the process ended during a load" : "the process ended under a page");
    bridge::take_ready(*b, BUILD_START);  // the page shown is listening
    if (mid_load) load(platform::PageLoad::started);
    load(platform::PageLoad::gone);
    bridge::emit(*shell.app, menu);
    bridge::emit(*shell.app, compose);
    bridge::emit_to(*shell.app, auth, origin);
    EXPECT_TRUE(view.take_events().empty());
    // The load of the page again ends without a page (refused, failed): the page that was
    // ready is dead, so nothing is sent into it.
    load(platform::PageLoad::started);
    load(platform::PageLoad::abandoned);
    EXPECT_TRUE(view.take_events().empty());
    // The next page to listen has everything, in order.
    load(platform::PageLoad::started);
    load(platform::PageLoad::finished);
    EXPECT_EQ(bridge::take_ready(*b, BUILD_START), json::array({menu, compose, auth}));
  }
}

TEST(Bridge, DispatchNeverWaitsForReadyAndReachesOnlyGrantedPages) {
  Core c;
  bridge::dispatch(c.app, {{"locked", true}, {"type", "lock"}});
  EXPECT_EQ(c.delivered(), std::vector<json>{json::parse(R"({"locked":true,"type":"lock"})")});
  EXPECT_EQ(bridge::take_ready(*c.bridge), json::array());  // never queued
  for (const char* outside : {"https://www.velsor.example/", "https://evil.test/",
                              "http://velsor.example/", "about:blank"}) {
    c.window->view.url = outside;
    bridge::dispatch(c.app, {{"locked", true}, {"type", "lock"}});
    EXPECT_TRUE(c.delivered().empty()) << outside;
  }
  // The page is checked when the script would run, not when it was sent.
  c.window->view.url = SERVICE;
  bridge::dispatch(c.app, {{"type", "capture"}, {"phase", "done"}});
  c.window->view.url = "https://evil.test/";
  EXPECT_TRUE(c.delivered().empty());
}

TEST(Bridge, InvalidUtf8InAnEventDoesNotThrow) {
  Core c;
  bridge::take_ready(*c.bridge);
  EXPECT_NO_THROW(bridge::emit(c.app, {{"type", "compose"}, {"subject", "bad \xff\xfe"}}));
  EXPECT_EQ(c.delivered().size(), 1u);
}

TEST(BridgeConcurrent, EmitsDuringNativeReadyAreNeitherLostNorLeftBehind) {
  for (int round = 0; round < 50; ++round) {
    Core c;
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&, t] {
        fakes::wait_until([&] { return go.load(); }, "the senders' start");
        for (int i = 0; i < 4; ++i)
          bridge::emit(c.app, {{"type", "menu"}, {"id", std::to_string(t * 10 + i)}});
      });
    go = true;
    json taken = bridge::take_ready(*c.bridge);
    for (auto& s : senders) s.join();
    // Whatever was not answered by native_ready went out as a DOM event; none stays queued.
    EXPECT_EQ(taken.size() + c.delivered().size(), 16u);
    EXPECT_TRUE(c.bridge->channel.with_locked([](const bridge::Channel& ch) { return ch.events.empty(); }));
  }
}

TEST(WindowLife, CloseHidesAndFromFullScreenHidesAfter800ms) {
  Core c;
  platform::WindowEvent close{platform::WindowEvent::Kind::close_requested};
  shell::on_window_event(c.app, *c.window, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_EQ(c.window->calls(), std::vector<std::string>{"hide"});

  c.window->clear_calls();
  c.window->fullscreen = true;
  shell::on_window_event(c.app, *c.window, close);
  EXPECT_EQ(c.window->calls(), std::vector<std::string>{"leave_fullscreen"});
  c.fw.fake_clock.await_sleepers(1);
  c.fw.fake_clock.advance(std::chrono::milliseconds(799));
  EXPECT_EQ(c.window->calls().size(), 1u);
  c.fw.fake_clock.advance(std::chrono::milliseconds(1));
  c.fw.fake_clock.await_no_sleepers();
  fakes::wait_until([&] { return c.window->calls().size() >= 2; }, "the delayed hide");
  EXPECT_EQ(c.window->calls().back(), "hide");
}

TEST(WindowLife, AShowWithinTheDelayCancelsTheDelayedHide) {
  Core c;
  c.window->fullscreen = true;
  const long held = c.window.use_count();
  mainwindow::hide_main_window(c.app, c.window);
  c.fw.fake_clock.await_sleepers(1);
  mainwindow::show_main(c.app);
  c.fw.fake_clock.advance(std::chrono::seconds(1));
  // The delayed hide holds the window until its thread ends, after its check.
  fakes::wait_until([&] { return c.window.use_count() <= held; },
                    "the delayed hide's thread to let the window go");
  EXPECT_EQ(c.window->calls(),
            (std::vector<std::string>{"leave_fullscreen", "show", "unminimize", "focus"}));
}

TEST(WindowLife, ReopenShowsOnlyWhenNothingIsVisible) {
  Core c;
  platform::RunEvent visible{platform::RunEvent::Kind::reopen};
  visible.has_visible_windows = true;
  shell::on_run_event(c.app, visible);
  EXPECT_TRUE(c.window->calls().empty());
  platform::RunEvent hidden{platform::RunEvent::Kind::reopen};
  shell::on_run_event(c.app, hidden);
  EXPECT_EQ(c.window->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  platform::RunEvent quit{platform::RunEvent::Kind::exit_requested, 0};
  shell::on_run_event(c.app, quit);
  EXPECT_FALSE(quit.prevent_exit);
}

TEST(Navigation, TheRuleKeepsTheWindowOnItsOwnOrigins) {
  Core c;
  struct Case {
    const char* url;
    bool allowed;
    bool opened;
  } cases[] = {
      {"https://velsor.example/mail", true, false},
      {"https://www.velsor.example/", true, false},
      {"https://challenge.velsor.example/x", true, false},
      {"https://docs.velsor.example/d/1", true, false},
      {"https://files.velsor.example/f", true, false},
      {"https://start.test:8443/page", true, false},  // the start origin
      {"blob:https://velsor.example/1", true, false},
      {"data:text/html,x", true, false},
      {"about:blank", true, false},
      {"velsor://app/index.html", true, false},
      {"http://velsor.example/", false, true},
      {"https://start.test/page", false, true},  // another port than the start origin
      {"https://evil.test/", false, true},
      {"mailto:someone@example.test", false, true},
      {"tel:+15550100", false, false},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"not a url", false, false},
  };
  auto start = core::origin_of("https://start.test:8443/");
  for (const auto& k : cases) {
    c.fw.fake_opener.opened.clear();
    EXPECT_EQ(shell::allow_navigation(c.app, k.url, start), k.allowed) << k.url;
    EXPECT_EQ(c.fw.fake_opener.opened.size(), k.opened ? 1u : 0u) << k.url;
  }
  c.fw.fake_opener.fail = true;
  EXPECT_FALSE(shell::allow_navigation(c.app, "https://evil.test/", std::nullopt));
}

}  // namespace

namespace {

// Where each body runs, seen from the channel: a main-thread body has answered when the call
// returns and left nothing on either pool; a pool body has only queued its task, on the
// shared pool or, for the lock's, on the lock's own.
TEST(Commands, EveryCommandRunsWhereTheTableSays) {
  Shell s;
  s.fw.pool.run_tasks();  // what the setup step left there
  const std::map<std::string, std::string> expected = {
      {"notify", "main"}, {"lock_now", "main"}, {"lock_status", "main"},
      {"lock_unlock", "lock"}, {"lock_activity", "main"}, {"lock_configure", "lock"},
      {"win_close", "main"}, {"win_minimize", "main"}, {"toggle_maximize", "main"},
      {"win_is_maximized", "main"}, {"start_drag", "main"}, {"native_ready", "main"},
      {"native_heartbeat", "main"}, {"set_unread", "main"}, {"native_auth_begin", "main"},
      {"check_for_updates", "pool"}, {"notification_permission", "main"},
      {"notification_request", "main"}, {"service_file", "main"}, {"meeting_support", "pool"},
      {"meeting_request_permission", "pool"}, {"meeting_open_settings", "main"},
      {"meeting_capture_start", "pool"}, {"meeting_capture_pause", "main"},
      {"meeting_capture_resume", "main"}, {"meeting_capture_stop", "pool"},
      {"meeting_capture_status", "main"}, {"meeting_capture_ack", "main"},
  };
  std::map<std::string, std::string> seen;
  for (const auto& [name, place] : expected) {
    auto answer = std::make_shared<fakes::Answer>();
    // No arguments: a main-thread body answers its argument error inside the call too.
    platform::Invocation inv{name, json::object(), s.fw.window("main"),
                             std::make_unique<fakes::FakeReply>(answer)};
    ASSERT_TRUE(s.fw.command(inv)) << name;
    const bool answered = answer->count == 1;
    const std::size_t queued = s.fw.pool.pending(), lock_queued = s.fw.lock_pool.pending();
    seen[name] = answered && queued + lock_queued == 0          ? "main"
                 : !answered && queued == 1 && lock_queued == 0 ? "pool"
                 : !answered && queued == 0 && lock_queued == 1 ? "lock"
                                                                : "neither";
    s.fw.pool.run_tasks();
    s.fw.lock_pool.run_tasks();
    EXPECT_EQ(answer->count, 1) << name;
  }
  EXPECT_EQ(seen, expected);
}

// A sound server that takes the question and never answers holds only the task that asked.
TEST(Commands, MeetingSupportNeverHoldsTheMainThread) {
  Shell s;
  s.fw.pool.run_tasks();
  auto support = std::make_shared<fakes::Answer>();
  platform::Invocation inv{"meeting_support", json::object(), s.fw.window("main"),
                           std::make_unique<fakes::FakeReply>(support)};
  ASSERT_TRUE(s.fw.command(inv));
  EXPECT_EQ(support->count, 0);

  std::unique_lock hung(s.fw.fake_audio.m);
  std::thread worker([&] { s.fw.pool.run_tasks(); });
  fakes::wait_until([&] { return s.fw.pool.pending() == 0; }, "the worker to take the task");
  // Meanwhile the main thread goes on: a main-thread command answers, posted work runs.
  EXPECT_EQ(s.call("lock_status")->json.value_or(""),
            (applock::Status{.available = true, .minutes = 5}.to_json()));
  bool ran = false;
  s.fw.main_loop.post([&] { ran = true; });
  s.fw.main_loop.run_pending();
  EXPECT_TRUE(ran);
  EXPECT_EQ(support->count, 0);

  hung.unlock();
  worker.join();
  EXPECT_EQ(support->json.value_or(""),
            R"({"supported":true,"reason":null,"screen":true,"mic":"granted"})");
}

// The text a pool refuses a task with when no thread can start.
constexpr const char* NO_THREAD = "failed to spawn thread: Resource temporarily unavailable";

// With no thread to run it, a pool command answers the refusal at once, and the application
// goes on: once threads can start again, the same command runs.
TEST(Commands, APoolCommandWithNoThreadAnswersTheRefusal) {
  Shell s;
  s.fw.pool.run_tasks();
  s.fw.pool.refuse(NO_THREAD);
  s.fw.lock_pool.refuse(NO_THREAD);
  for (const char* name : {"lock_unlock", "lock_configure", "check_for_updates", "meeting_support",
                           "meeting_request_permission",
                           "meeting_capture_start", "meeting_capture_stop"}) {
    testing::internal::CaptureStderr();
    auto a = s.call(name);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a->count, 1) << name;
    EXPECT_EQ(a->error.value_or(""), NO_THREAD) << name;
    EXPECT_NE(err.find(std::string(name) + ": " + NO_THREAD + "\n"), std::string::npos) << name;
  }
  s.fw.pool.refuse(std::nullopt);
  s.fw.lock_pool.refuse(std::nullopt);
  EXPECT_EQ(s.call("lock_unlock")->json.value_or(""), "true");
}

// The setup step's look at the sound server, the cover's Unlock and the menu's update check,
// each with no thread to run on: a line on stderr, the failure each may have, and the
// application goes on.
TEST(Setup, NoThreadForTheSoundServerTheCoverOrTheUpdateCheck) {
  fakes::TempDir dir;
  std::ofstream(dir.path() / "app-lock.json") << R"({"enabled":true,"minutes":5})";
  auto& fw = *new fakes::FakeFramework;
  fw.fake_paths.dir = dir.path();
  fw.fake_audio.answer = {platform::AudioProbe::Server::answered, true, true};
  fw.fake_authenticator.then(platform::AuthOutcome::Kind::success);
  fw.pool.refuse(NO_THREAD);
  fw.lock_pool.refuse(NO_THREAD);
  testing::internal::CaptureStderr();
  ASSERT_EQ(shell::run_with(fw), 0);
  auto window = fw.main_window();
  window->clear_calls();
  fw.specs.at(0).on_unlock();
  std::string err = testing::internal::GetCapturedStderr();

  // "Record Meeting…" stays off, as when the sound server cannot be asked.
  EXPECT_NE(err.find(std::string("Record Meeting stays off: ") + NO_THREAD + "\n"),
            std::string::npos);
  ASSERT_TRUE(fw.fake_status_item());
  EXPECT_FALSE(fw.fake_status_item()->enabled["tray-record"]);
  // The cover stays and says why the try failed.
  EXPECT_NE(err.find(std::string("unlock: ") + NO_THREAD + "\n"), std::string::npos);
  EXPECT_TRUE(window->is_covered());
  EXPECT_EQ(window->cover_note(), NO_THREAD);
  EXPECT_EQ(fw.pool.pending() + fw.lock_pool.pending(), 0u);

  // Threads again: the next Unlock runs.
  fw.pool.refuse(std::nullopt);
  fw.lock_pool.refuse(std::nullopt);
  fw.specs.at(0).on_unlock();
  fw.lock_pool.run_tasks();
  EXPECT_FALSE(window->is_covered());

  // The manual check fails as a check that finds no connection.
  fw.pool.refuse(NO_THREAD);
  fw.fake_notifications.shown.clear();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(fw.menu_event);
  fw.menu_event("check-updates");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(std::string("update: ") + NO_THREAD + "\n"), std::string::npos);
  ASSERT_EQ(fw.fake_notifications.shown.size(), 1u);
  EXPECT_EQ(fw.fake_notifications.shown[0].title, "Couldn't update");
  EXPECT_EQ(fw.fake_notifications.shown[0].body.value_or(""),
            "Check your connection and try again.");
  EXPECT_EQ(fw.pool.pending(), 0u);
}

TEST(Commands, FeatureArgumentsAreReadBeforeAnyBodyRuns) {
  Shell s;
  auto missing = s.call("notify", json::object());
  EXPECT_NE(missing->error.value_or("").find("\"title\""), std::string::npos);
  EXPECT_TRUE(s.fw.fake_notifications.shown.empty());

  EXPECT_EQ(s.call("notify", {{"title", "Hi"}, {"body", nullptr}})->json.value_or(""), "null");
  ASSERT_EQ(s.fw.fake_notifications.shown.size(), 1u);
  EXPECT_FALSE(s.fw.fake_notifications.shown[0].body);

  for (json bad : {json(1.5), json("3"), json(nullptr)}) {
    auto a = s.call("set_unread", {{"count", bad}});
    EXPECT_NE(a->error.value_or("").find("\"count\""), std::string::npos) << bad.dump();
  }
  EXPECT_EQ(s.call("set_unread", {{"count", -4}})->json.value_or(""), "null");
  EXPECT_EQ(s.call("native_heartbeat")->json.value_or(""), "null");
}

}  // namespace

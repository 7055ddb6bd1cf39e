#pragma once
// The desktop application framework: the builder that the shell fills in at start-up, then
// the running application (event loop, task pool, windows) that every module reaches.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"
#include "platform/authenticator.h"
#include "platform/badge.h"
#include "platform/clock.h"
#include "platform/command_channel.h"
#include "platform/event_loop.h"
#include "platform/http.h"
#include "platform/menu_bar.h"
#include "platform/notifications.h"
#include "platform/paths.h"
#include "platform/process_activity.h"
#include "platform/status_item.h"
#include "platform/task_pool.h"
#include "platform/updater.h"
#include "platform/url_opener.h"
#include "platform/window.h"

namespace platform {

struct WindowEvent {
  enum class Kind { close_requested, other };
  Kind kind = Kind::other;
  bool prevent_close = false;  // set by the handler to keep the window
};

struct RunEvent {
  enum class Kind { exit_requested, reopen, exit, other };
  Kind kind = Kind::other;
  std::optional<int> exit_code;   // exit_requested
  bool prevent_exit = false;      // exit_requested: set by the handler to hold the exit back
  bool has_visible_windows = false;  // reopen
};

// A main-frame load of a window's view: it starts; it either replaces the page (and later
// finishes) or ends without replacing it (refused, failed before an answer, a download).
// `gone`: the view's web process ended, and the page with it (and any load under way); the
// next page comes with a load of its own.
enum class PageLoad { started, finished, abandoned, gone };

// Which window states the geometry store saves and restores.
struct WindowStateFlags {
  bool size = false, position = false, maximized = false, fullscreen = false,
       visible = false, decorations = false;
};

struct WindowSpec {
  std::string label;
  std::string title;
  // An outside URL (https://...) or a page of the application's own assets (asset_path).
  std::string url;
  bool url_is_asset = false;
  double width = 0, height = 0, min_width = 0, min_height = 0;
  bool visible = true;
  bool drag_drop = true;
  // Injected into the main frame at the start of every page load, before the page's scripts.
  std::string init_script;
  std::function<bool(const std::string& url)> allow_navigation;
  std::function<void(PageLoad)> on_page_load;
  // Shown in place of the view from the start: the lock cover (see Window::cover).
  bool covered = false;
  // The cover's "Unlock" button was pressed. Main thread.
  std::function<void()> on_unlock;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
};

struct CoveredPages {
  bool local = false;               // the application's own pages
  std::vector<std::string> remote;  // URL patterns as the grant table writes them
};

struct AppConfig {
  std::string app_id;   // the bundle identifier
  std::string name;     // product name
  std::string version;
  // The grant table: may `command` be called from window `label` showing `url`?
  std::function<bool(std::string_view command, std::string_view label, std::string_view url)> grant;
  // The application's own pages, by exact path ("/index.html").
  std::function<std::optional<std::string_view>(std::string_view path)> asset;
  // The pages that some grant covers in window `label`: the command bridge is injected there
  // and nowhere else. None given: no page gets the bridge.
  std::function<CoveredPages(std::string_view label)> covered;
  // Where the application's own pages are served: <asset_scheme>://<asset_host>/<path>.
  std::string asset_scheme;
  std::string asset_host;
  // The path of the page shown for a main-frame load that failed (see manifest OFFLINE_PAGE).
  std::string offline_page;
  // The icon of windows without one of their own: 32 x 32 RGBA pixels, rows top down.
  std::vector<std::uint8_t> default_icon;
  UpdaterConfig updater;
};


using SecondLaunchHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;
using HotkeyHandler = std::function<void(std::string shortcut, bool pressed)>;
// Why a hot key could not be had (the layout cannot type it, another program holds it).
using HotkeyRefused = std::function<void(std::string why)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(RunEvent&)>;
using SetupHandler = std::function<std::expected<void, std::string>()>;

class Framework {
 public:
  virtual ~Framework() = default;

  // --- building: platform services, handlers, then build and run ---
  virtual void add_single_instance(SecondLaunchHandler on_second_launch) = 0;
  virtual void add_deep_links(std::vector<std::string> schemes) = 0;
  virtual void add_url_opener() = 0;
  virtual void add_notifications() = 0;
  virtual void add_window_state(WindowStateFlags flags) = 0;
  virtual void add_hotkeys(HotkeyHandler handler) = 0;
  virtual void add_updater(UpdaterConfig config) = 0;
  virtual void on_command(CommandHandler handler) = 0;
  virtual void on_window_event(WindowEventHandler handler) = 0;
  virtual void on_setup(SetupHandler handler) = 0;
  virtual std::expected<void, std::string> build(AppConfig config) = 0;
  // Runs the event loop on the calling (main) thread: the setup handler first, then run
  // events until the process ends. Answers the process's exit status.
  virtual int run(RunEventHandler handler) = 0;

  // --- the running application ---
  virtual EventLoop& loop() = 0;
  virtual TaskPool& tasks() = 0;
  // The lock's own threads (its commands and the cover's Unlock), apart from every other kind
  // of work, so that no number of hung reads, downloads or sound-server calls keeps a locked
  // window locked.
  virtual TaskPool& lock_tasks() = 0;
  virtual Clock& clock() = 0;
  virtual Paths& paths() = 0;
  virtual UrlOpener& opener() = 0;
  virtual ProcessActivity& activity() = 0;
  virtual HttpTransport& http() = 0;
  virtual Notifications& notifications() = 0;
  virtual Badge& badge() = 0;
  virtual Authenticator& authenticator() = 0;
  // The deep-link receiver: URLs of a registered scheme that later launches hand over go to
  // `receiver` on the main thread, in order; until it is set they are dropped.
  virtual void subscribe_deep_links(std::function<void(std::string url)> receiver) = 0;
  // The deep-link URLs this process was started with, in order.
  virtual std::vector<std::string> launch_urls() const = 0;
  // The installation of verified updates and the restart into them.
  virtual UpdateInstaller& installer() = 0;
  virtual AudioServer& audio() = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(WindowSpec spec) = 0;
  // An exit request: passes the run-event handler, which may hold it back. With RESTART_CODE
  // the process is replaced by the installed executable instead of ending.
  virtual void request_exit(int code) = 0;

  // --- the menus, the status-bar item, the hot key and the hand-over; main thread only ---
  virtual std::expected<std::shared_ptr<StatusItem>, std::string> create_status_item(
      StatusItemSpec spec) = 0;
  virtual std::shared_ptr<StatusItem> status_item(std::string_view id) = 0;
  virtual std::expected<void, std::string> install_menu_bar(const MenuBar& bar) = 0;
  // Every chosen entry of the menu bar reaches `handler` with its id.
  virtual void on_menu_event(std::function<void(const std::string& id)> handler) = 0;
  // Presses reach the handler given to add_hotkeys. The failure answered is that this session
  // has no global hot keys at all; a key that cannot be had is told to `refused`, on the main
  // thread, at once or when the grab is made (it may wait for the window's first frame).
  virtual std::expected<void, std::string> register_hotkey(const Hotkey& key,
                                                           HotkeyRefused refused) = 0;
  // Runs `work` on the main thread once the windows are on screen (the first map, or the
  // framework's limit for it), or at once when they are: for what the first frame does not
  // need.
  virtual void when_on_screen(std::function<void()> work) = 0;
  // Other programs' hand-overs (and files given to the application) reach `handler`, whose
  // refusal the caller is given.
  virtual std::expected<void, std::string> provide_services(HandOverHandler handler) = 0;
};

// The Linux framework (src/platform/linux), made once by the process.
std::unique_ptr<Framework> make_framework();

}  // namespace platform

#include "platform/linux/linux_framework.h"

#include <glib-unix.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "build_config.h"
#include "core/thread.h"
#include "platform/linux/adapters.h"
#include "platform/linux/authenticator.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/launch_args.h"
#include "platform/linux/shell_ui.h"
#include "platform/linux/web_window.h"

namespace linux_adapters {
namespace {

// The geometry is written this long after the last change of a burst (a resize by hand
// sends many).
constexpr guint STATE_SAVE_DELAY_MS = 500;

// The longest the work held back for the first map waits for it.
constexpr guint BACKGROUND_START_LIMIT_S = 10;

// The icon compiled in (32 x 32 RGBA, rows top down); none when `rgba` is not one.
GObjectPtr<GdkPixbuf> compiled_in_icon(const std::vector<std::uint8_t>& rgba) {
  constexpr int SIDE = 32;
  if (rgba.size() != SIDE * SIDE * 4) return nullptr;
  // A copy: GTK keeps the icon for as long as it likes.
  GBytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  return GObjectPtr<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, SIDE, SIDE, SIDE * 4));
}

// Windows use the application's icon: the installed one, named after the application as the
// desktop entry names it, in every size the theme has (set by use_theme_icon once the window is
// up); until then, and for a build that was never installed, the one compiled in.
void set_default_icon_pixels(const std::vector<std::uint8_t>& rgba) {
  if (auto pixbuf = compiled_in_icon(rgba)) gtk_window_set_default_icon(pixbuf.get());
}

}  // namespace

LinuxFramework::LinuxFramework() {
  // Everything this process and WebKit's processes write (the cookie database, the pages'
  // storage, settings, downloads) is the user's alone, as in other desktop programs that hold
  // sessions: the files WebKit makes take no mode from their folder, only from the umask.
  // Set here, before any file is made; WebKit's processes inherit it.
  ::umask(077);
}

// The GTK objects, the windows and the workers live until the process ends.
LinuxFramework::~LinuxFramework() { loop_.end(); }

void LinuxFramework::add_single_instance(platform::SecondLaunchHandler h) {
  second_launch_ = std::move(h);
}

void LinuxFramework::add_deep_links(std::vector<std::string> schemes) {
  schemes_ = std::move(schemes);
}

void LinuxFramework::add_window_state(platform::WindowStateFlags flags) {
  // Where the file lives is known once the application is built.
  window_state_ = std::make_unique<WindowStateStore>(flags, std::nullopt);
}

void LinuxFramework::add_hotkeys(platform::HotkeyHandler h) { hotkey_ = std::move(h); }
void LinuxFramework::add_updater(platform::UpdaterConfig c) { updater_ = std::move(c); }
void LinuxFramework::on_command(platform::CommandHandler h) { command_ = std::move(h); }
void LinuxFramework::on_window_event(platform::WindowEventHandler h) { window_event_ = std::move(h); }
void LinuxFramework::on_setup(platform::SetupHandler h) { setup_ = std::move(h); }

std::expected<void, std::string> LinuxFramework::build(platform::AppConfig config) {
  if (app_) return std::unexpected("the application is already built");
  if (!g_application_id_is_valid(config.app_id.c_str()))
    return std::unexpected("invalid application id " + config.app_id);
  config_ = std::move(config);
  // The windows' class on X11 is the application id, as the desktop entry's StartupWMClass
  // says and as the id itself is on Wayland; GTK would take the executable's name otherwise.
  g_set_prgname(config_.app_id.c_str());
  paths_.set_app_id(config_.app_id);
  if (window_state_)
    window_state_ = std::make_unique<WindowStateStore>(window_state_->flags(), paths_.config_dir());
  // One instance per user session: a later launch hands its command line to this one.
  app_ = gtk_application_new(config_.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  app_signals_.connect(app_, "startup", G_CALLBACK(&LinuxFramework::app_startup_cb), this);
  app_signals_.connect(app_, "command-line", G_CALLBACK(&LinuxFramework::app_command_line_cb),
                       this);
  app_signals_.connect(app_, "activate", G_CALLBACK(&LinuxFramework::app_activate_cb), this);
  app_signals_.connect(app_, "shutdown", G_CALLBACK(&LinuxFramework::app_shutdown_cb), this);
  return {};
}

int LinuxFramework::run(platform::RunEventHandler handler) {
  core::mark_main_thread();
  loop_.set_main_thread(std::this_thread::get_id());
  if (!app_) core::internal_error("the application was not built");
  run_event_ = std::move(handler);
  args_ = own_arguments();
  {
    std::lock_guard lock(m_);
    launch_urls_ = deep_link_arguments(args_, schemes_);
    launch_files_ = file_uri_arguments(args_);
  }
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(app_), static_cast<int>(args_.size()), argv.data());
  loop_.end();
  // A later launch: the running instance took its command line and answered for it.
  if (!started_) return status;
  platform::RunEvent event{platform::RunEvent::Kind::exit};
  deliver(event);
  return exit_status_;
}

void LinuxFramework::app_startup_cb(GApplication*, gpointer self) {
  guarded([self] { static_cast<LinuxFramework*>(self)->startup(); });
}

gboolean LinuxFramework::exit_signal_cb(gpointer self) {
  guarded([self] { static_cast<LinuxFramework*>(self)->request_exit(0); });
  return G_SOURCE_CONTINUE;
}

void LinuxFramework::startup() {
  // The application lives on with its window closed, until an exit request lets it go.
  g_application_hold(G_APPLICATION(app_));
  // Developer tools stay off in every build; these would open a remote inspector.
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  if (auto dir = paths_.config_dir()) make_private_or_say(*dir);
  context_ = std::make_unique<WebContext>(config_);
  // Both halves of the class the same (GTK's own start-up capitalized the second), so that a
  // desktop matching either finds the entry.
  gdk_set_program_class(config_.app_id.c_str());
  // Asking the icon theme for the application's icon loads the whole theme, which the first
  // frame does not need: the compiled-in icon until then (see start_background_work).
  set_default_icon_pixels(config_.default_icon);
  // The end of a session (SIGTERM), Ctrl+C (SIGINT) and a closed terminal (SIGHUP) leave
  // through our own exit request, as Quit does: the geometry is saved, the status item's
  // folder removed, and nothing dies halfway.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, &LinuxFramework::exit_signal_cb, this);
  // The menu bar's model is the application's before any window exists: a window takes up
  // the model it finds when it is made, and follows the model's later changes.
  menu_bar_.reset(g_menu_new());
  gtk_application_set_menubar(app_, G_MENU_MODEL(menu_bar_.get()));
  started_ = true;
  if (setup_) {
    if (auto r = setup_(); !r) core::internal_error(r.error());
  }
  bool shown = false;
  {
    std::lock_guard lock(m_);
    for (auto& [label, w] : windows_) shown |= w->is_visible();
  }
  // With no window to wait for, nothing is held back. Otherwise a window manager that never
  // maps ours must not keep banners and the password prompt from starting at all.
  if (!shown) return start_background_work();
  g_timeout_add_seconds(BACKGROUND_START_LIMIT_S, &LinuxFramework::start_background_work_cb, this);
}

void LinuxFramework::window_mapped() {
  platform::expect_main_thread(loop_);
  if (background_started_) return;
  // After the turn that draws the window's first frame.
  g_idle_add(&LinuxFramework::start_background_work_cb, this);
}

gboolean LinuxFramework::start_background_work_cb(gpointer self) {
  guarded([self] { static_cast<LinuxFramework*>(self)->start_background_work(); });
  return G_SOURCE_REMOVE;
}

// What the window does not need waits until it is on screen, so that it does not compete
// with the window's first map and load: the icon theme, the status item on the panel, the
// hot key's grab, the notification client's thread and connection, the authenticator's
// first look at PAM (on its own thread), and what the application handed to when_on_screen.
void LinuxFramework::start_background_work() {
  platform::expect_main_thread(loop_);
  if (background_started_) return;
  background_started_ = true;
  use_theme_icon();
  publish_status_items();
  bind_pending_hotkeys();
  notifications_client().connect();
  authenticator();
  for (auto& work : std::exchange(on_screen_, {})) work();
}

void LinuxFramework::when_on_screen(std::function<void()> work) {
  platform::expect_main_thread(loop_);
  if (background_started_) return work();
  on_screen_.push_back(std::move(work));
}

// An icon installed under the application's name (where the desktop entry finds it too) takes
// over from the compiled-in one, in the windows that are open as well.
void LinuxFramework::use_theme_icon() {
  const char* name = config_.app_id.c_str();
  if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name)) return;
  gtk_window_set_default_icon_name(name);
  theme_icon_ = name;
  std::vector<GtkWindow*> open;
  {
    std::lock_guard lock(m_);
    for (auto& [label, w] : windows_)
      if (GtkWindow* win = w->gtk_window()) open.push_back(win);
  }
  for (GtkWindow* win : open) gtk_window_set_icon_name(win, name);
}

int LinuxFramework::app_command_line_cb(GApplication*, GApplicationCommandLine* line,
                                         gpointer self) {
  return guarded([&] { return static_cast<LinuxFramework*>(self)->command_line(line); });
}

int LinuxFramework::command_line(GApplicationCommandLine* line) {
  // This process's own command line: its deep links wait for launch_urls().
  if (!g_application_command_line_get_is_remote(line)) return 0;
  int argc = 0;
  GStrvPtr argv(g_application_command_line_get_arguments(line, &argc));
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv.get()[i] ? argv.get()[i] : "");
  const gchar* cwd = g_application_command_line_get_cwd(line);
  if (second_launch_) second_launch_(args, cwd ? cwd : "");
  std::function<void(std::string)> receiver;
  {
    std::lock_guard lock(m_);
    receiver = deep_link_receiver_;
  }
  if (receiver)
    for (auto& url : deep_link_arguments(args, schemes_)) receiver(url);
  hand_over_files(args);
  // The later launch ends with this status.
  return 0;
}

void LinuxFramework::app_activate_cb(GApplication*, gpointer self) {
  guarded([self] {
    auto* fw = static_cast<LinuxFramework*>(self);
    if (!fw->started_) return;
    platform::RunEvent event{platform::RunEvent::Kind::reopen};
    {
      std::lock_guard lock(fw->m_);
      for (auto& [label, w] : fw->windows_)
        if (w->is_visible()) event.has_visible_windows = true;
    }
    fw->deliver(event);
  });
}

void LinuxFramework::app_shutdown_cb(GApplication*, gpointer self) {
  guarded([self] {
    static_cast<LinuxFramework*>(self)->save_state_now();
    remove_icon_folders();
  });
}

void LinuxFramework::deliver(platform::RunEvent& event) {
  if (run_event_) run_event_(event);
}

void LinuxFramework::request_exit(int code) {
  loop_.post([this, code] { exit_requested(code); });
}

void LinuxFramework::exit_requested(int code) {
  platform::RunEvent event{platform::RunEvent::Kind::exit_requested, code};
  deliver(event);
  if (event.prevent_exit) return;
  // The restart replaces this process; its code never becomes an exit status.
  if (code == platform::RESTART_CODE) return restart_now();
  exit_status_ = code & 0xFF;
  save_state_now();
  g_application_quit(G_APPLICATION(app_));
}

namespace {

// Gives up or takes back the application's name on the session bus, answered by the bus
// itself, so that the new process finds the name free and becomes the one instance.
bool call_bus(GDBusConnection* bus, const char* method, GVariant* args) {
  GErrorPtr error;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, out(error)));
  return reply != nullptr;
}

}  // namespace

// Runs on the main thread in place of the loop's end: the geometry is saved, the name on the
// bus let go, and the installed executable started in this process with its own options. When
// that fails the application keeps running, with its name taken back.
void LinuxFramework::restart_now() {
  platform::expect_main_thread(loop_);
  if (auto ok = installer_.startable(); !ok) {
    std::fprintf(stderr, "update: %s\n", ok.error().c_str());
    return;
  }
  save_state_now();
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (bus) call_bus(bus, "ReleaseName", g_variant_new("(s)", config_.app_id.c_str()));
  // Not the launch's links and files: they were handled once already.
  std::vector<std::string> args = restart_arguments(args_);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = installer_.installed_path();
  // The status item's folder stays, so that a failed exec leaves its icon shown; the new
  // image removes it, as its lock goes with this image.
  ::execv(path.c_str(), argv.data());
  int e = errno;
  std::fprintf(stderr, "update: %s could not be started: %s\n", path.c_str(), std::strerror(e));
  // DBUS_NAME_FLAG_DO_NOT_QUEUE
  if (bus) call_bus(bus, "RequestName", g_variant_new("(su)", config_.app_id.c_str(), 4u));
}

std::vector<std::string> LinuxFramework::launch_urls() const {
  std::lock_guard lock(m_);
  return launch_urls_;
}

void LinuxFramework::subscribe_deep_links(std::function<void(std::string)> receiver) {
  std::lock_guard lock(m_);
  deep_link_receiver_ = std::move(receiver);
}

std::shared_ptr<platform::Window> LinuxFramework::window(std::string_view label) {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<platform::Window>, std::string> LinuxFramework::create_window(
    platform::WindowSpec spec) {
  if (!loop_.is_main_thread()) return std::unexpected("windows are made on the main thread");
  if (!started_ || !context_) return std::unexpected("the application is not running yet");
  {
    std::lock_guard lock(m_);
    if (windows_.contains(spec.label))
      return std::unexpected("a window labelled " + spec.label + " already exists");
  }
  auto window = std::make_shared<LinuxWindow>(*this, std::move(spec));
  {
    std::lock_guard lock(m_);
    windows_.emplace(window->label(), window);
  }
  window->open(app_);
  return window;
}

bool LinuxFramework::dispatch_command(platform::Invocation& invocation) {
  return command_ && command_(invocation);
}

void LinuxFramework::window_event(platform::Window& window, platform::WindowEvent& event) {
  if (window_event_) window_event_(window, event);
}

void LinuxFramework::forget_window(const std::string& label) {
  std::shared_ptr<LinuxWindow> gone;
  {
    std::lock_guard lock(m_);
    if (auto it = windows_.find(label); it != windows_.end()) {
      gone = std::move(it->second);
      windows_.erase(it);
    }
  }
  // Released on a later turn of the loop, not inside the window's own signal handler.
  if (gone) loop_.post([gone] {});
}

void LinuxFramework::schedule_state_save() {
  platform::expect_main_thread(loop_);
  if (!window_state_ || save_source_) return;
  save_source_ = g_timeout_add(
      STATE_SAVE_DELAY_MS,
      [](gpointer self) -> gboolean {
        guarded([self] {
          auto* fw = static_cast<LinuxFramework*>(self);
          fw->save_source_ = 0;
          fw->window_state_->save();
        });
        return G_SOURCE_REMOVE;
      },
      this);
}

void LinuxFramework::save_state_now() {
  platform::expect_main_thread(loop_);
  if (!window_state_) return;
  std::vector<std::shared_ptr<LinuxWindow>> windows;
  {
    std::lock_guard lock(m_);
    for (auto& [label, w] : windows_) windows.push_back(w);
  }
  for (auto& w : windows) w->record_geometry();
  window_state_->save();
}

platform::HttpTransport& LinuxFramework::http() {
  std::call_once(http_once_, [this] { http_ = make_http_transport(); });
  return *http_;
}

platform::Notifications& LinuxFramework::notifications() { return notifications_client(); }

NotificationsClient& LinuxFramework::notifications_client() {
  // Listeners and action types can be registered before it connects (see start_background_work).
  std::call_once(notifications_once_, [this] { notifications_ = make_notifications(config_.name, false); });
  return *notifications_;
}

platform::Badge& LinuxFramework::badge() {
  // The application's own connection, which its registration made (none without a bus).
  std::call_once(badge_once_, [this] {
    badge_ = make_badge(config_.app_id + ".desktop", [this]() -> GDBusConnection* {
      GApplication* app = G_APPLICATION(app_);
      return g_application_get_is_registered(app) ? g_application_get_dbus_connection(app) : nullptr;
    });
  });
  return *badge_;
}

platform::Authenticator& LinuxFramework::authenticator() {
  std::call_once(authenticator_once_, [this] {
    // The prompt belongs to the application's window that is shown, when there is one.
    authenticator_ = make_authenticator(loop_, config_.name, [this]() -> GtkWindow* {
      std::lock_guard lock(m_);
      for (auto& [label, w] : windows_)
        if (w->is_visible()) return w->gtk_window();
      return nullptr;
    });
  });
  return *authenticator_;
}

std::expected<std::shared_ptr<platform::StatusItem>, std::string> LinuxFramework::create_status_item(
    platform::StatusItemSpec spec) {
  if (!loop_.is_main_thread()) return std::unexpected("the status item is made on the main thread");
  if (!started_) return std::unexpected("the application is not running yet");
  std::string id = spec.id;
  {
    std::lock_guard lock(m_);
    if (status_items_.contains(id)) return std::unexpected("a status item " + id + " already exists");
  }
  auto item = make_status_item(config_.app_id, std::move(spec));
  if (!item) return std::unexpected(item.error());
  // The panel's item waits for the window's first frame, like the rest of the background work.
  if (background_started_)
    if (auto r = (*item)->publish(); !r) return std::unexpected(r.error());
  std::lock_guard lock(m_);
  status_items_.emplace(id, *item);
  return std::shared_ptr<platform::StatusItem>(*item);
}

void LinuxFramework::publish_status_items() {
  std::vector<std::pair<std::string, std::shared_ptr<PendingStatusItem>>> items;
  {
    std::lock_guard lock(m_);
    for (auto& [id, item] : status_items_) items.emplace_back(id, item);
  }
  for (auto& [id, item] : items) {
    auto r = item->publish();
    if (r) continue;
    {
      std::lock_guard lock(m_);
      status_items_.erase(id);
    }
    item->failed(r.error());
  }
}

std::shared_ptr<platform::StatusItem> LinuxFramework::status_item(std::string_view id) {
  std::lock_guard lock(m_);
  auto it = status_items_.find(id);
  return it == status_items_.end() ? nullptr : it->second;
}

std::expected<void, std::string> LinuxFramework::install_menu_bar(const platform::MenuBar& bar) {
  if (!loop_.is_main_thread()) return std::unexpected("the menu bar is made on the main thread");
  if (!menu_bar_) return std::unexpected("the application is not running yet");
  about_ = bar.about;
  auto installed = linux_adapters::install_menu_bar(
      app_, menu_bar_.get(), bar,
      [this](const std::string& id) {
        if (menu_event_) menu_event_(id);
      },
      [this](platform::StandardEntry e) { standard_entry(e); });
  return installed;
}

void LinuxFramework::on_menu_event(std::function<void(const std::string&)> handler) {
  menu_event_ = std::move(handler);
}

void LinuxFramework::standard_entry(platform::StandardEntry entry) {
  using platform::StandardEntry;
  std::vector<std::shared_ptr<LinuxWindow>> windows;
  {
    std::lock_guard lock(m_);
    for (auto& [label, w] : windows_) windows.push_back(w);
  }
  // The window the entry acts on: the active one, else the first.
  GtkWindow* active = gtk_application_get_active_window(app_);
  std::shared_ptr<LinuxWindow> target;
  for (auto& w : windows)
    if (w->gtk_window() == active) target = w;
  if (!target && !windows.empty()) target = windows.front();
  auto edit = [&](const char* command) {
    if (target && target->gtk_web_view())
      webkit_web_view_execute_editing_command(target->gtk_web_view(), command);
  };
  switch (entry) {
    case StandardEntry::about: {
      // The logo is the windows' icon, looked up as theirs is. Left to GTK, it would be the
      // default icon list, which a default icon name empties: a missing image.
      GObjectPtr<GdkPixbuf> compiled = compiled_in_icon(config_.default_icon);
      bool themed = !theme_icon_.empty();
      gtk_show_about_dialog(target ? target->gtk_window() : nullptr, "program-name",
                            about_.name.c_str(), "version", about_.version.c_str(), "website",
                            about_.website.c_str(), "website-label", about_.website_label.c_str(),
                            themed ? "logo-icon-name" : "logo",
                            themed ? static_cast<gconstpointer>(theme_icon_.c_str())
                                   : static_cast<gconstpointer>(compiled.get()),
                            nullptr);
      break;
    }
    case StandardEntry::hide:
      for (auto& w : windows) w->hide();
      break;
    case StandardEntry::show_all:
      for (auto& w : windows) w->show();
      break;
    case StandardEntry::quit:
      // Through the exit request, as every quit: the run-event handler sees it.
      request_exit(0);
      break;
    case StandardEntry::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardEntry::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardEntry::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardEntry::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardEntry::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardEntry::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardEntry::full_screen:
      if (target && target->gtk_window()) {
        if (target->is_fullscreen().value_or(false))
          gtk_window_unfullscreen(target->gtk_window());
        else
          gtk_window_fullscreen(target->gtk_window());
      }
      break;
    case StandardEntry::minimize:
      if (target) target->minimize();
      break;
    case StandardEntry::zoom:
      if (target) {
        if (target->is_maximized().value_or(false))
          target->unmaximize();
        else
          target->maximize();
      }
      break;
  }
}

std::expected<void, std::string> LinuxFramework::register_hotkey(const platform::Hotkey& key,
                                                                 platform::HotkeyRefused refused) {
  if (!loop_.is_main_thread()) return std::unexpected("the hot key is registered on the main thread");
  if (auto r = hotkeys_available(); !r) return r;
  if (background_started_) {
    bind(key, refused);
    return {};
  }
  // The grab and its library wait for the window's first frame (see start_background_work).
  pending_hotkeys_.push_back({key, std::move(refused)});
  return {};
}

void LinuxFramework::bind(const platform::Hotkey& key, const platform::HotkeyRefused& refused) {
  auto r = bind_hotkey(key, [this](std::string shortcut) {
    if (hotkey_) hotkey_(std::move(shortcut), true);
  });
  if (!r && refused) refused(r.error());
}

void LinuxFramework::bind_pending_hotkeys() {
  for (const auto& [key, refused] : std::exchange(pending_hotkeys_, {})) bind(key, refused);
}

namespace {

// Files given to the application have no caller to tell of a refusal but its error stream.
void hand_over_given(const platform::HandOverHandler& handler,
                     const std::vector<std::string>& files) {
  if (auto taken = handler(platform::view_hand_over(files, "")); !taken)
    std::fprintf(stderr, "the files given to the application were not taken: %s\n",
                 taken.error().c_str());
}

}  // namespace

std::expected<void, std::string> LinuxFramework::provide_services(
    platform::HandOverHandler handler) {
  if (!loop_.is_main_thread()) return std::unexpected("the hand-over is provided on the main thread");
  if (auto r = export_services(G_APPLICATION(app_), handler); !r) return r;
  std::vector<std::string> files;
  {
    std::lock_guard lock(m_);
    services_ = handler;
    files.swap(launch_files_);
  }
  // Files the process was started with arrive once the setup step is over.
  if (!files.empty())
    loop_.post([handler, files = std::move(files)] { hand_over_given(handler, files); });
  return {};
}

void LinuxFramework::hand_over_files(const std::vector<std::string>& args) {
  auto files = file_uri_arguments(args);
  if (files.empty()) return;
  platform::HandOverHandler handler;
  {
    std::lock_guard lock(m_);
    handler = services_;
  }
  if (handler) hand_over_given(handler, files);
}

platform::AudioServer& LinuxFramework::audio() {
  std::call_once(audio_once_, [this] { audio_ = make_audio_server(); });
  return *audio_;
}

}  // namespace linux_adapters

namespace platform {

std::unique_ptr<Framework> make_framework() {
  return std::make_unique<linux_adapters::LinuxFramework>();
}

}  // namespace platform

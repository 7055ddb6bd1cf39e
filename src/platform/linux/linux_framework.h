#pragma once
// The desktop application framework on Linux: a GtkApplication that is unique on the session
// bus, WebKitGTK windows, and the platform services of the ports.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "platform/framework.h"
#include "platform/linux/adapters.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/services.h"
#include "platform/linux/shell_ui.h"
#include "platform/linux/update_installer.h"
#include "platform/linux/web_context.h"
#include "platform/linux/window_state.h"

namespace linux_adapters {

class LinuxWindow;

class LinuxFramework final : public platform::Framework {
 public:
  LinuxFramework();
  ~LinuxFramework() override;

  void add_single_instance(platform::SecondLaunchHandler on_second_launch) override;
  void add_deep_links(std::vector<std::string> schemes) override;
  void add_url_opener() override {}
  void add_notifications() override {}
  void add_window_state(platform::WindowStateFlags flags) override;
  void add_hotkeys(platform::HotkeyHandler handler) override;
  void add_updater(platform::UpdaterConfig config) override;
  void on_command(platform::CommandHandler handler) override;
  void on_window_event(platform::WindowEventHandler handler) override;
  void on_setup(platform::SetupHandler handler) override;
  std::expected<void, std::string> build(platform::AppConfig config) override;
  int run(platform::RunEventHandler handler) override;

  platform::EventLoop& loop() override { return loop_; }
  platform::TaskPool& tasks() override { return pool_; }
  platform::TaskPool& lock_tasks() override { return lock_pool_; }
  platform::Clock& clock() override { return platform::system_clock(); }
  platform::Paths& paths() override { return paths_; }
  platform::UrlOpener& opener() override { return opener_; }
  platform::ProcessActivity& activity() override { return activity_; }
  platform::HttpTransport& http() override;
  platform::Notifications& notifications() override;
  NotificationsClient& notifications_client();
  platform::Badge& badge() override;
  platform::Authenticator& authenticator() override;
  platform::UpdateInstaller& installer() override { return installer_; }
  platform::AudioServer& audio() override;
  std::shared_ptr<platform::Window> window(std::string_view label) override;
  std::expected<std::shared_ptr<platform::Window>, std::string> create_window(
      platform::WindowSpec spec) override;
  void request_exit(int code) override;
  std::expected<std::shared_ptr<platform::StatusItem>, std::string> create_status_item(
      platform::StatusItemSpec spec) override;
  std::shared_ptr<platform::StatusItem> status_item(std::string_view id) override;
  std::expected<void, std::string> install_menu_bar(const platform::MenuBar& bar) override;
  void on_menu_event(std::function<void(const std::string& id)> handler) override;
  std::expected<void, std::string> register_hotkey(const platform::Hotkey& key,
                                                   platform::HotkeyRefused refused) override;
  void when_on_screen(std::function<void()> work) override;
  std::expected<void, std::string> provide_services(platform::HandOverHandler handler) override;

  // The deep-link URLs this process was started with: its own arguments in a registered
  // scheme, in order.
  std::vector<std::string> launch_urls() const override;
  // Where the deep-link arguments of a later launch go; until one is set they are dropped.
  void subscribe_deep_links(std::function<void(std::string url)> receiver) override;

  // For the windows.
  const platform::AppConfig& config() const { return config_; }
  WebContext& web_context() { return *context_; }
  // Hands an allowed call to the command table; false when the table does not know it.
  bool dispatch_command(platform::Invocation& invocation);
  void window_event(platform::Window& window, platform::WindowEvent& event);
  // A window that GTK destroyed is no longer found by its label.
  void forget_window(const std::string& label);
  // A window of ours is on screen: the work held back for the first one can start.
  void window_mapped();
  WindowStateStore* window_state() { return window_state_.get(); }
  // Writes the geometry soon, once a burst of changes is over.
  void schedule_state_save();

 private:
  static void app_startup_cb(GApplication*, gpointer);
  static int app_command_line_cb(GApplication*, GApplicationCommandLine*, gpointer);
  static void app_activate_cb(GApplication*, gpointer);
  static void app_shutdown_cb(GApplication*, gpointer);
  static gboolean exit_signal_cb(gpointer self);
  static gboolean start_background_work_cb(gpointer self);
  void startup();
  void start_background_work();
  void use_theme_icon();
  void publish_status_items();
  void bind(const platform::Hotkey& key, const platform::HotkeyRefused& refused);
  void bind_pending_hotkeys();
  int command_line(GApplicationCommandLine* line);
  void exit_requested(int code);
  void restart_now();
  void deliver(platform::RunEvent& event);
  void save_state_now();
  void standard_entry(platform::StandardEntry entry);
  void hand_over_files(const std::vector<std::string>& args);

  GlibLoop loop_;
  GrowingPool pool_;
  GrowingPool lock_pool_{GrowingPool::LOCK_THREADS, GrowingPool::IDLE_TIME, core::try_spawn,
                         "lock-task-"};
  XdgPaths paths_{""};
  GioOpener opener_;
  QuietActivity activity_;
  // The executable as it was when the process started; the restart runs that path.
  FileInstaller installer_{FileInstaller::own_executable(),
                           [this] { request_exit(platform::RESTART_CODE); }};

  platform::SecondLaunchHandler second_launch_;
  std::vector<std::string> schemes_;
  platform::HotkeyHandler hotkey_;
  // Registered before the window's first frame, grabbed after it (main thread only).
  std::vector<std::pair<platform::Hotkey, platform::HotkeyRefused>> pending_hotkeys_;
  // Work waiting for the same (main thread only).
  std::vector<std::function<void()>> on_screen_;
  platform::UpdaterConfig updater_;
  platform::CommandHandler command_;
  platform::WindowEventHandler window_event_;
  platform::SetupHandler setup_;
  platform::RunEventHandler run_event_;
  platform::AppConfig config_;
  std::unique_ptr<WindowStateStore> window_state_;
  guint save_source_ = 0;

  // Lives until the process ends; the handlers on it go with the framework.
  GtkApplication* app_ = nullptr;
  SignalHandlers app_signals_;
  std::unique_ptr<WebContext> context_;
  bool started_ = false;
  int exit_status_ = 0;
  std::vector<std::string> args_;

  mutable std::mutex m_;  // guards the fields below
  std::vector<std::string> launch_urls_;
  std::function<void(std::string)> deep_link_receiver_;
  std::map<std::string, std::shared_ptr<LinuxWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<PendingStatusItem>, std::less<>> status_items_;
  platform::HandOverHandler services_;
  // The file URIs this process was started with, until the hand-over is provided.
  std::vector<std::string> launch_files_;

  // Main thread only.
  std::function<void(const std::string&)> menu_event_;
  platform::AboutInfo about_;
  std::string theme_icon_;  // the theme's name for the windows' icon, once they use it
  GObjectPtr<GMenu> menu_bar_;

  std::once_flag http_once_, notifications_once_, badge_once_, authenticator_once_, audio_once_;
  std::unique_ptr<platform::HttpTransport> http_;
  std::unique_ptr<NotificationsClient> notifications_;
  bool background_started_ = false;  // main thread only
  std::unique_ptr<platform::Badge> badge_;
  std::unique_ptr<platform::Authenticator> authenticator_;
  std::unique_ptr<platform::AudioServer> audio_;
};

}  // namespace linux_adapters

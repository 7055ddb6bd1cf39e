#pragma once
// A GTK window holding one WebKit view: the Window and WebView ports, the command channel of
// that view, its navigation rule and page-load hook, and its geometry.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/framework.h"

namespace linux_adapters {

class LinuxFramework;

class LinuxWindow final : public platform::Window,
                          public platform::WebView,
                          public std::enable_shared_from_this<LinuxWindow> {
 public:
  LinuxWindow(LinuxFramework& fw, platform::WindowSpec spec);
  // Makes the widgets and starts the first load. Main thread.
  void open(GtkApplication* app);

  // Window
  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void focus() override;
  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  void leave_fullscreen() override;
  void start_drag() override;
  std::expected<bool, std::string> is_maximized() const override;
  std::expected<bool, std::string> is_fullscreen() const override;
  bool is_visible() const override { return visible_; }
  platform::WebView& web_view() override { return *this; }

  // WebView
  std::string current_url() const override;
  void evaluate(std::string script, std::function<bool(std::string_view url)> guard) override;
  void set_zoom(double factor) override;
  void cookie(std::string url, std::string name,
              std::function<void(std::optional<std::string>)> done) override;

  // The GTK window, or null once destroyed. Main thread.
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  // The geometry to keep for this window now. Main thread.
  void record_geometry();

 private:
  // Runs `fn` on the main thread: at once there, posted from elsewhere.
  void on_main(std::function<void(LinuxWindow&)> fn);
  bool navigation_allowed(const std::string& url);
  // Checks where the main frame's load under way goes, each address once.
  void check_load(const std::string& url);

  // Signal handlers.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean on_tls_errors(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags,
                                gpointer);
  static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
  static void on_link_announced(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*,
                                    WebKitScriptMessageReply*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static void on_visibility(GtkWidget*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  void handle_call(JSCValue* value, WebKitScriptMessageReply* reply);
  void restore_geometry();

  LinuxFramework& fw_;
  platform::WindowSpec spec_;
  const std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  std::atomic<bool> visible_{false}, maximized_{false}, fullscreen_{false};

  // The page the view shows (the last committed load, then its same-origin changes) and the
  // load that may replace it.
  mutable std::mutex url_m_;
  std::string committed_url_, provisional_url_;
  bool provisional_ = false;
  // Main thread only: the main frame's load under way was refused by the rule, or committed;
  // the last of its addresses checked.
  bool load_refused_ = false, load_committed_ = false;
  std::string checked_url_;
  // The link the top frame is about to follow, until the next navigation is asked for.
  std::string announced_link_;

  // The last press of a mouse button on the view, for a drag of the window.
  struct Press {
    guint button = 0;
    int x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press_;
  // The size and position of the normal state, kept while maximized or in full screen.
  std::optional<std::pair<int, int>> normal_size_, normal_position_;
};

}  // namespace linux_adapters

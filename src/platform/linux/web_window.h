#pragma once
// A GTK window holding one WebKit view: the Window and WebView ports. One class, defined by
// concern in three files: the window and its geometry (web_window.cpp), the navigation rule's
// WebKit side (web_navigation.cpp) and the page channel (web_channel.cpp).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/framework.h"
#include "platform/linux/channel_protocol.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/lock_cover.h"
#include "platform/linux/web_restart.h"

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
  void cover(bool covered, std::string note) override;
  platform::WebView& web_view() override { return *this; }

  // WebView
  std::string current_url() const override;
  void evaluate(std::string script, std::function<bool(std::string_view url)> guard) override;
  void set_zoom(double factor) override;
  void cookie(std::string url, std::string name,
              std::function<void(std::optional<std::string>)> done) override;

  // The GTK window, or null once destroyed. Main thread.
  GtkWindow* gtk_window() const;
  // The web view, or null once destroyed. Main thread.
  WebKitWebView* gtk_web_view() const { return view_; }
  // The geometry to keep for this window now. Main thread.
  void record_geometry();
  // Holds a bytes answer too big for one reply, for the bridge to pull in slices: the first
  // reply's text, or why there is none (`taken` then called). Main thread.
  std::expected<std::string, std::string> hold_answer(std::vector<std::uint8_t> bytes,
                                                      platform::Taken taken);
  // The page that the view shows now, as its channel counts them: an answer goes only to the
  // page that asked for it. Main thread.
  std::uint64_t channel_page() const { return page_; }
  bool shows_page(std::uint64_t page) const { return view_ && page == page_; }
  // Queues an answer's reply to be sent on a later turn, paced with the view's others; sent at
  // once when the view has gone. Main thread.
  void send_answer(std::function<void()> send);

 private:
  // --- the window and its geometry (web_window.cpp) ---
  // Runs `fn` on the main thread: at once there, posted from elsewhere.
  void on_main(std::function<void(LinuxWindow&)> fn);
  void restore_geometry();
  // The window entry's page, where the window starts.
  std::string start_url() const;
  // Shows the lock cover or the view. Main thread.
  void show_cover(bool covered, const std::string& note);
  static gboolean view_button_press_cb(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean window_delete_cb(GtkWidget*, GdkEvent*, gpointer);
  static gboolean window_state_cb(GtkWidget*, GdkEventWindowState*, gpointer);
  static gboolean window_configure_cb(GtkWidget*, GdkEventConfigure*, gpointer);
  static void window_visibility_cb(GtkWidget*, gpointer);
  static gboolean window_map_cb(GtkWidget*, GdkEvent*, gpointer);
  static void window_destroy_cb(GtkWidget*, gpointer);

  // --- the navigation rule's WebKit side (web_navigation.cpp) ---
  // The script through which the top frame names the link it is about to follow.
  void add_navigation_script(WebKitUserContentManager* ucm);
  // The view's signals that the rule and the page-load hook follow.
  void connect_navigation();
  bool navigation_allowed(const std::string& url);
  // Checks where the main frame's load under way goes, each address once.
  void check_load(const std::string& url);
  static gboolean view_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision*,
                                        WebKitPolicyDecisionType, gpointer);
  static void view_load_changed_cb(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean view_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean view_tls_errors_cb(WebKitWebView*, gchar*, GTlsCertificate*,
                                     GTlsCertificateFlags, gpointer);
  static void view_uri_cb(WebKitWebView*, GParamSpec*, gpointer);
  static void content_link_announced_cb(WebKitUserContentManager*, WebKitJavascriptResult*,
                                        gpointer);
  // A main-frame load that could not reach its site: our own page in its place, and the
  // address tried again by itself (when the network comes back, else after a growing delay).
  void show_offline(const std::string& url, const std::string& why);
  // Our own page in place of `url`, saying `why`; its "Try again" goes back to `url`.
  // `ended`: the page's process kept ending, rather than the service being out of reach.
  void load_offline_page(const std::string& url, const std::string& why, bool ended = false);
  void retry_now();
  void stop_retrying();
  bool is_offline_page(const std::string& url) const;
  static gboolean retry_timeout_cb(gpointer);
  static void network_changed_cb(GNetworkMonitor*, gboolean available, gpointer);
  static gboolean view_context_menu_cb(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                       WebKitHitTestResult*, gpointer);
  // The web process ended (crashed, killed for its memory): the page is gone and the window
  // loads it again, or past the restart budget shows our own page.
  static void view_web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason,
                                             gpointer);
  void web_process_ended(const char* reason);

  // --- the page channel (web_channel.cpp) ---
  // The command bridge and its shim, on the pages that a grant covers.
  void add_channel_scripts(WebKitUserContentManager* ucm);
  // The window's own page script, after the shim so that it finds the command object.
  void add_page_script(WebKitUserContentManager* ucm);
  static gboolean content_call_cb(WebKitUserContentManager*, JSCValue*,
                                  WebKitScriptMessageReply*, gpointer);
  void handle_call(JSCValue* value, WebKitScriptMessageReply* reply);
  // The page went (another one committed, or the view): its held answers go with it, and the
  // replies still waiting for it are sent as the page's end.
  void drop_held_answers();
  static gboolean paced_sends_cb(gpointer);

  LinuxFramework& fw_;
  platform::WindowSpec spec_;
  const std::string label_;
  // GTK's: the window goes when GTK destroys it, the view with it.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The view and the lock cover, one of them shown. Main thread only.
  GtkWidget* stack_ = nullptr;
  std::unique_ptr<LockCover> cover_;
  bool covered_ = false;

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
  // A person acted in the top frame (a click, a key) since the last navigation was asked for.
  bool top_frame_gesture_ = false;
  // The top frame's link that the last navigation asked for followed, for the load it starts.
  std::string top_frame_target_;
  // The address that could not be reached, tried again until a page of its own commits.
  std::string retry_url_;
  guint retry_source_ = 0;
  guint retry_delay_s_ = 0;
  // How many more times a web process that keeps ending is started again.
  RestartBudget restarts_;
  // The big answers waiting for the bridge's pulls, the replies waiting for their turn with
  // the source that sends them, and the count of pages committed. Main thread only.
  HeldAnswers held_;
  PacedSends paced_;
  guint paced_source_ = 0;
  std::uint64_t page_ = 0;

  // The last press of a mouse button on the view, for a drag of the window.
  struct Press {
    guint button = 0;
    int x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press_;
  // The size and position of the normal state, kept while maximized or in full screen.
  std::optional<std::pair<int, int>> normal_size_, normal_position_;

  // Last, so that no signal reaches a window whose fields are going.
  SignalHandlers signals_;
};

}  // namespace linux_adapters

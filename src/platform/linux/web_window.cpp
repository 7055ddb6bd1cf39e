#include "platform/linux/web_window.h"

#include <libsoup/soup.h>

#include <cmath>

#include "build_config.h"
#include "core/url.h"
#include "platform/linux/channel_protocol.h"
#include "platform/linux/linux_framework.h"
#include "platform/linux/services.h"

namespace resources {
extern const std::string_view ipc_bridge_js;
extern const std::string_view ipc_shim_js;
extern const std::string_view nav_intent_js;
}  // namespace resources

namespace linux_adapters {
namespace {

// One answer for one script message, delivered on the main thread whoever gives it. A reply
// dropped unanswered answers an error, so that no promise of the page waits for ever.
class ScriptReply final : public platform::Reply {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context, platform::EventLoop& loop)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        loop_(loop) {}
  ~ScriptReply() override {
    if (!answered_) deliver(false, "command " + name_ + " ended without an answer");
  }
  void set_name(std::string name) { name_ = std::move(name); }
  void json(std::string text) override { deliver(true, encode_json_answer(text)); }
  void bytes(std::vector<std::uint8_t> data) override { deliver(true, encode_bytes_answer(data)); }
  void error(std::string text) override { deliver(false, std::move(text)); }

 private:
  void deliver(bool ok, std::string text) {
    if (answered_.exchange(true)) return;
    auto send = [reply = reply_, context = context_, ok, text = std::move(text)] {
      if (ok) {
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        g_bytes_unref(bytes);
      } else {
        std::string message = text;
        for (auto& c : message)
          if (c == '\0') c = ' ';
        webkit_script_message_reply_return_error_message(reply, message.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    // After the loop has ended nobody is left to read the answer.
    if (loop_.is_main_thread()) send();
    else loop_.post(std::move(send));
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  platform::EventLoop& loop_;
  std::atomic<bool> answered_{false};
  std::string name_ = "(unnamed)";
};

// Same scheme, host and port: a change within one page (history, fragment) keeps them.
bool same_site(const std::string& a, const std::string& b) {
  auto ua = core::parse_url(a), ub = core::parse_url(b);
  return ua && ub && ua->has_authority && ub->has_authority && ua->scheme == ub->scheme &&
         ua->host == ub->host && ua->port == ub->port;
}

void add_script(WebKitUserContentManager* ucm, WebKitUserScript* script) {
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

bool on_some_monitor(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return true;
  }
  return false;
}

int extent(double v) { return v > 0 ? static_cast<int>(std::lround(v)) : 0; }

struct CookieQuery {
  std::string name;
  std::function<void(std::optional<std::string>)> done;
};

void cookies_ready(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieQuery> query(static_cast<CookieQuery*>(data));
  guarded([&] {
    GError* error = nullptr;
    GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                           &error);
    if (error) g_error_free(error);
    std::optional<std::string> found;
    for (GList* l = list; l && !found; l = l->next) {
      auto* c = static_cast<SoupCookie*>(l->data);
      if (query->name == soup_cookie_get_name(c))
        found = query->name + "=" + soup_cookie_get_value(c);
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    if (query->done) query->done(std::move(found));
  });
}

}  // namespace

LinuxWindow::LinuxWindow(LinuxFramework& fw, platform::WindowSpec spec)
    : fw_(fw), spec_(std::move(spec)), label_(spec_.label) {}

void LinuxWindow::open(GtkApplication* app) {
  window_ = gtk_application_window_new(app);
  GtkWindow* win = GTK_WINDOW(window_);
  // The ordinary title bar of the desktop, with the title in it.
  gtk_window_set_title(win, spec_.title.c_str());
  if (spec_.min_width > 0 || spec_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = extent(spec_.min_width);
    hints.min_height = extent(spec_.min_height);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec_.width > 0 && spec_.height > 0)
    gtk_window_set_default_size(win, extent(spec_.width), extent(spec_.height));

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  platform::CoveredPages covered;
  if (fw_.config().covered) covered = fw_.config().covered(label_);
  BridgeTargets targets = bridge_targets(covered, local_origin(fw_.config()));
  if (!targets.patterns.empty()) {
    // The handler lives in an isolated world: no frame's own scripts can reach it, and the
    // bridge that can is injected into the top frame of covered pages only. The page's own
    // script comes after the shim, so that it finds the command object.
    std::string signal = std::string("script-message-with-reply-received::") + IPC_HANDLER;
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&LinuxWindow::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, IPC_HANDLER,
                                                                            IPC_WORLD);
    std::vector<const char*> allow;
    for (auto& p : targets.patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    std::string bridge = with_prefixes(resources::ipc_bridge_js, targets.prefixes);
    std::string shim = with_prefixes(resources::ipc_shim_js, targets.prefixes);
    add_script(ucm, webkit_user_script_new_for_world(
                        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, IPC_WORLD, allow.data(), nullptr));
    add_script(ucm, webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                           allow.data(), nullptr));
  }
  {
    std::string signal = std::string("script-message-received::") + NAV_HANDLER;
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&LinuxWindow::on_link_announced), this);
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, NAV_HANDLER,
                                                                          NAV_WORLD);
    std::string intent(resources::nav_intent_js);
    add_script(ucm, webkit_user_script_new_for_world(
                        intent.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NAV_WORLD, nullptr, nullptr));
  }
  if (!spec_.init_script.empty())
    add_script(ucm, webkit_user_script_new(spec_.init_script.c_str(),
                                           WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                           nullptr));

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                       fw_.web_context().get(), "user-content-manager", ucm,
                                       nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // No inspector in any build: the lock overlay must not be removable from one.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if constexpr (build_config::test_build)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&LinuxWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&LinuxWindow::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&LinuxWindow::on_load_failed), this);
  if constexpr (build_config::test_build)
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(&LinuxWindow::on_tls_errors),
                     this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(&LinuxWindow::on_uri_changed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&LinuxWindow::on_button_press), this);

  // Files dropped onto the window go to the web view, that is to the page.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&LinuxWindow::on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&LinuxWindow::on_window_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&LinuxWindow::on_configure), this);
  g_signal_connect(window_, "show", G_CALLBACK(&LinuxWindow::on_visibility), this);
  g_signal_connect(window_, "hide", G_CALLBACK(&LinuxWindow::on_visibility), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&LinuxWindow::on_destroy), this);

  // Visibility always follows the window entry, never the saved state.
  restore_geometry();
  std::string url = spec_.url_is_asset ? local_origin(fw_.config()) + spec_.url : spec_.url;
  if (!url.empty()) webkit_web_view_load_uri(view_, url.c_str());
  if (spec_.visible) gtk_window_present(win);
}

void LinuxWindow::restore_geometry() {
  WindowStateStore* store = fw_.window_state();
  if (!store) return;
  auto saved = store->saved(label_);
  if (!saved) return;
  GtkWindow* win = GTK_WINDOW(window_);
  if (saved->width && saved->height) {
    int w = std::max(*saved->width, extent(spec_.min_width));
    int h = std::max(*saved->height, extent(spec_.min_height));
    gtk_window_set_default_size(win, w, h);
    normal_size_ = {w, h};
  }
  // A position on a monitor that is no longer there would put the window out of sight.
  if (saved->x && saved->y && on_some_monitor(*saved->x, *saved->y)) {
    gtk_window_move(win, *saved->x, *saved->y);
    normal_position_ = {*saved->x, *saved->y};
  }
  if (saved->maximized) gtk_window_maximize(win);
  if (saved->fullscreen) gtk_window_fullscreen(win);
}

void LinuxWindow::record_geometry() {
  WindowStateStore* store = fw_.window_state();
  if (!store || !window_) return;
  GtkWindow* win = GTK_WINDOW(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  bool special = maximized_ || fullscreen_ ||
                 (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                           GDK_WINDOW_STATE_TILED));
  // Only the normal state's size and position are kept; a maximized window comes back
  // maximized over them.
  if (!special && gtk_widget_get_visible(window_)) {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(win, &w, &h);
    gtk_window_get_position(win, &x, &y);
    if (w > 0 && h > 0) normal_size_ = {w, h};
    normal_position_ = {x, y};
  }
  Geometry g;
  if (normal_size_) {
    g.width = normal_size_->first;
    g.height = normal_size_->second;
  }
  if (normal_position_) {
    g.x = normal_position_->first;
    g.y = normal_position_->second;
  }
  g.maximized = maximized_;
  g.fullscreen = fullscreen_;
  if (store->update(label_, g)) fw_.schedule_state_save();
}

void LinuxWindow::on_main(std::function<void(LinuxWindow&)> fn) {
  if (fw_.loop().is_main_thread()) {
    fn(*this);
    return;
  }
  fw_.loop().post([weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

void LinuxWindow::show() {
  on_main([](LinuxWindow& w) {
    if (!w.window_) return;
    if (!gtk_widget_get_visible(w.window_) && w.normal_position_ && !w.maximized_ &&
        !w.fullscreen_)
      gtk_window_move(GTK_WINDOW(w.window_), w.normal_position_->first, w.normal_position_->second);
    gtk_widget_show(w.window_);
  });
}

void LinuxWindow::hide() {
  on_main([](LinuxWindow& w) {
    if (!w.window_) return;
    w.record_geometry();
    gtk_widget_hide(w.window_);
  });
}

void LinuxWindow::unminimize() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_deiconify(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::focus() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_present(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::minimize() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_iconify(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::maximize() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_maximize(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::unmaximize() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_unmaximize(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::leave_fullscreen() {
  on_main([](LinuxWindow& w) {
    if (w.window_) gtk_window_unfullscreen(GTK_WINDOW(w.window_));
  });
}

void LinuxWindow::start_drag() {
  on_main([](LinuxWindow& w) {
    if (!w.window_ || !w.last_press_) return;
    const Press& p = *w.last_press_;
    gtk_window_begin_move_drag(GTK_WINDOW(w.window_), static_cast<gint>(p.button), p.x_root,
                               p.y_root, p.time);
  });
}

std::expected<bool, std::string> LinuxWindow::is_maximized() const {
  if (!window_) return std::unexpected("the window is gone");
  return maximized_.load();
}

std::expected<bool, std::string> LinuxWindow::is_fullscreen() const {
  if (!window_) return std::unexpected("the window is gone");
  return fullscreen_.load();
}

std::string LinuxWindow::current_url() const {
  std::lock_guard lock(url_m_);
  return committed_url_;
}

void LinuxWindow::evaluate(std::string script, std::function<bool(std::string_view)> guard) {
  fw_.loop().post([weak = weak_from_this(), script = std::move(script),
                   guard = std::move(guard)] {
    auto self = weak.lock();
    if (!self || !self->view_) return;
    std::string committed, provisional;
    bool loading;
    {
      std::lock_guard lock(self->url_m_);
      committed = self->committed_url_;
      provisional = self->provisional_url_;
      loading = self->provisional_;
    }
    // While a load is under way its page may take over before the script arrives: both the
    // page shown and the one coming must pass.
    if (guard && (!guard(committed) || (loading && !guard(provisional)))) return;
    webkit_web_view_evaluate_javascript(self->view_, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void LinuxWindow::set_zoom(double factor) {
  on_main([factor](LinuxWindow& w) {
    if (w.view_) webkit_web_view_set_zoom_level(w.view_, factor);
  });
}

void LinuxWindow::cookie(std::string url, std::string name,
                         std::function<void(std::optional<std::string>)> done) {
  on_main([url = std::move(url), name = std::move(name), done = std::move(done)](LinuxWindow& w) {
    if (!w.view_) {
      if (done) done(std::nullopt);
      return;
    }
    webkit_cookie_manager_get_cookies(w.fw_.web_context().cookies(), url.c_str(), nullptr,
                                      cookies_ready, new CookieQuery{name, done});
  });
}

bool LinuxWindow::navigation_allowed(const std::string& url) {
  return !spec_.allow_navigation || spec_.allow_navigation(url);
}

void LinuxWindow::check_load(const std::string& url) {
  if (!view_ || load_refused_ || url.empty() || url == checked_url_) return;
  checked_url_ = url;
  bool refused = !navigation_allowed(url);
  std::lock_guard lock(url_m_);
  provisional_url_ = url;
  if (refused) {
    // The rule denied it (and handed it to the system where it says so). Its response is
    // turned away when it comes, so the page shown stays as if the link had never been
    // followed; it will never replace the page, so it no longer counts as a load under way.
    load_refused_ = true;
    provisional_ = false;
  }
}

gboolean LinuxWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  return guarded([&]() -> gboolean {
    auto* w = static_cast<LinuxWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Stopping the view would also cancel the page's own requests under way; turning the
      // response away ends only the refused load.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (uri) w->check_load(uri);
      if (!w->load_refused_) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No page opens a window of ours; a web or mail link goes to the system instead.
      webkit_policy_decision_ignore(decision);
      auto parsed = core::parse_url(url);
      if (parsed && (parsed->scheme == "https" || parsed->scheme == "http" ||
                     parsed->scheme == "mailto"))
        (void)w->fw_.opener().open(url);
      return TRUE;
    }
    // WebKitGTK does not say here which frame navigates. A link that the top frame named
    // just before is its own: the rule decides now. Other web pages go ahead, so that the
    // page's own frames load, and a main-frame load among them is checked as it starts.
    // Every other scheme is decided now, whatever the frame.
    bool top_frame = !w->announced_link_.empty() && w->announced_link_ == url;
    w->announced_link_.clear();
    if (top_frame) {
      if (w->navigation_allowed(url))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (checked_at_load_start(url, w->fw_.config().asset_scheme) || w->navigation_allowed(url))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  });
}

void LinuxWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  guarded([&] {
    auto* w = static_cast<LinuxWindow*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri ? uri : "";
    switch (event) {
      case WEBKIT_LOAD_STARTED: {
        {
          std::lock_guard lock(w->url_m_);
          w->provisional_ = true;
          w->provisional_url_ = url;
        }
        w->load_committed_ = false;
        w->load_refused_ = false;
        w->checked_url_.clear();
        w->check_load(url);
        break;
      }
      case WEBKIT_LOAD_REDIRECTED:
        w->check_load(url);
        break;
      case WEBKIT_LOAD_COMMITTED: {
        {
          std::lock_guard lock(w->url_m_);
          w->provisional_ = false;
          w->committed_url_ = url;
        }
        w->load_committed_ = true;
        // A new document replaces the old one only here; a load that stops before this
        // point (refused, a download, a failure) leaves the page and its bridge as they were.
        if (w->spec_.on_page_load) w->spec_.on_page_load(platform::PageLoad::started);
        break;
      }
      case WEBKIT_LOAD_FINISHED: {
        {
          std::lock_guard lock(w->url_m_);
          w->provisional_ = false;
        }
        bool committed = w->load_committed_;
        w->load_committed_ = false;
        w->load_refused_ = false;
        if (committed && w->spec_.on_page_load) w->spec_.on_page_load(platform::PageLoad::finished);
        break;
      }
    }
  });
}

gboolean LinuxWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                     gpointer self) {
  // A refused load that ends (turned away, or failing before any answer) shows nothing.
  return guarded([&]() -> gboolean { return static_cast<LinuxWindow*>(self)->load_refused_; });
}

gboolean LinuxWindow::on_tls_errors(WebKitWebView* view, gchar* failing_uri,
                                    GTlsCertificate* certificate, GTlsCertificateFlags,
                                    gpointer self) {
  return guarded([&]() -> gboolean {
    auto* w = static_cast<LinuxWindow*>(self);
    if (!w->fw_.web_context().trust_test_certificate(failing_uri, certificate)) return FALSE;
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
  });
}

void LinuxWindow::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
  guarded([&] {
    auto* w = static_cast<LinuxWindow*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return;
    bool loading;
    {
      std::lock_guard lock(w->url_m_);
      loading = w->provisional_;
      // A change inside the page shown (history, fragment).
      if (!loading && same_site(w->committed_url_, uri)) w->committed_url_ = uri;
    }
    // A page's own navigation names its address here, after the start of its load; so does
    // a redirect.
    if (loading) w->check_load(uri);
  });
}

gboolean LinuxWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  guarded([&] {
    if (event->type != GDK_BUTTON_PRESS) return;
    static_cast<LinuxWindow*>(self)->last_press_ =
        Press{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
              event->time};
  });
  return FALSE;
}

void LinuxWindow::on_link_announced(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer self) {
  guarded([&] {
    auto* w = static_cast<LinuxWindow*>(self);
    w->announced_link_.clear();
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    if (text) w->announced_link_ = text;
    g_free(text);
  });
}

gboolean LinuxWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self) {
  guarded([&] { static_cast<LinuxWindow*>(self)->handle_call(value, reply); });
  return TRUE;
}

void LinuxWindow::handle_call(JSCValue* value, WebKitScriptMessageReply* raw) {
  auto reply = std::make_unique<ScriptReply>(raw, jsc_value_get_context(value), fw_.loop());
  if (!jsc_value_is_string(value)) {
    reply->error("invalid command call");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto call = parse_call(text ? text : "");
  g_free(text);
  if (!call) {
    reply->error(call.error());
    return;
  }
  reply->set_name(call->cmd);
  // The messages come from the bridge of the page shown, so the grant is checked against
  // that page; a load under way has not replaced it yet.
  std::string url = current_url();
  const auto& grant = fw_.config().grant;
  if (!grant || !grant(call->cmd, label_, url)) {
    reply->error(platform::refused_error(call->cmd));
    return;
  }
  platform::Invocation invocation{call->cmd, std::move(call->args), shared_from_this(),
                                  std::move(reply)};
  bool taken = fw_.dispatch_command(invocation);
  if (!taken && invocation.reply) invocation.reply->error(platform::not_found_error(invocation.name));
}

gboolean LinuxWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return guarded([&]() -> gboolean {
    auto* w = static_cast<LinuxWindow*>(self);
    platform::WindowEvent event{platform::WindowEvent::Kind::close_requested};
    w->fw_.window_event(*w, event);
    return event.prevent_close ? TRUE : FALSE;
  });
}

gboolean LinuxWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  guarded([&] {
    auto* w = static_cast<LinuxWindow*>(self);
    w->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    w->record_geometry();
  });
  return FALSE;
}

gboolean LinuxWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  guarded([&] { static_cast<LinuxWindow*>(self)->record_geometry(); });
  return FALSE;
}

void LinuxWindow::on_visibility(GtkWidget* widget, gpointer self) {
  guarded([&] { static_cast<LinuxWindow*>(self)->visible_ = gtk_widget_get_visible(widget); });
}

void LinuxWindow::on_destroy(GtkWidget*, gpointer self) {
  guarded([&] {
    auto* w = static_cast<LinuxWindow*>(self);
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->visible_ = false;
    w->fw_.forget_window(w->label_);
  });
}

}  // namespace linux_adapters

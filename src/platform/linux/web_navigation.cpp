// The navigation rule's WebKit side: which loads and navigations the rule sees and when, the
// page shown and the load under way, and the page-load hook.
#include "platform/linux/web_window.h"

#include <cstdio>
#include <utility>

#include "build_config.h"
#include "core/url.h"
#include "platform/linux/channel_protocol.h"
#include "platform/linux/linux_framework.h"
#include "platform/linux/services.h"

namespace resources {
extern const std::string_view nav_intent_js;
}  // namespace resources

namespace linux_adapters {
namespace {

// Same scheme, host and port: a change within one page (history, fragment) keeps them.
bool same_site(const std::string& a, const std::string& b) {
  auto ua = core::parse_url(a), ub = core::parse_url(b);
  return ua && ub && ua->has_authority && ub->has_authority && ua->scheme == ub->scheme &&
         ua->host == ub->host && ua->port == ub->port;
}

}  // namespace

void LinuxWindow::add_navigation_script(WebKitUserContentManager* ucm) {
  std::string signal = std::string("script-message-received::") + NAV_HANDLER;
  signals_.connect(ucm, signal.c_str(), G_CALLBACK(&LinuxWindow::content_link_announced_cb), this);
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, NAV_HANDLER, NAV_WORLD);
  std::string intent(resources::nav_intent_js);
  UserScriptPtr script(webkit_user_script_new_for_world(
      intent.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NAV_WORLD, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm, script.get());
}

void LinuxWindow::connect_navigation() {
  signals_.connect(view_, "decide-policy", G_CALLBACK(&LinuxWindow::view_decide_policy_cb), this);
  signals_.connect(view_, "load-changed", G_CALLBACK(&LinuxWindow::view_load_changed_cb), this);
  signals_.connect(view_, "load-failed", G_CALLBACK(&LinuxWindow::view_load_failed_cb), this);
  if constexpr (build_config::test_build)
    signals_.connect(view_, "load-failed-with-tls-errors",
                     G_CALLBACK(&LinuxWindow::view_tls_errors_cb), this);
  signals_.connect(view_, "notify::uri", G_CALLBACK(&LinuxWindow::view_uri_cb), this);
  signals_.connect(view_, "context-menu", G_CALLBACK(&LinuxWindow::view_context_menu_cb), this);
  signals_.connect(view_, "web-process-terminated",
                   G_CALLBACK(&LinuxWindow::view_web_process_terminated_cb), this);
  signals_.connect(g_network_monitor_get_default(), "network-changed",
                   G_CALLBACK(&LinuxWindow::network_changed_cb), this);
}

std::string LinuxWindow::current_url() const {
  std::lock_guard lock(url_m_);
  return committed_url_;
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

gboolean LinuxWindow::view_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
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
    bool top_frame_gesture = w->top_frame_gesture_;
    w->announced_link_.clear();
    w->top_frame_gesture_ = false;
    w->top_frame_target_ = top_frame ? url : std::string();
    if (top_frame) {
      if (w->navigation_allowed(url))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (checked_at_load_start(url, w->fw_.config().asset_scheme)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Another scheme (mailto:, an application's own) leaves the application, so only a
    // person acting in the top frame may start it: a frame's script setting its location, or
    // a click inside a frame, must not open the mail client. Otherwise the rule is not even
    // asked, since it hands links to the system.
    if (top_frame_gesture && webkit_navigation_action_is_user_gesture(action) &&
        w->navigation_allowed(url))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  });
}

void LinuxWindow::view_load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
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
        // A load that a page starts (a link, a script) keeps the view's address at the page
        // shown until its answer comes: the address coming is then known only for the top
        // frame's announced link. Until the answer says, an unknown address is none that
        // scripts of ours may run in.
        {
          std::string target = std::exchange(w->top_frame_target_, std::string());
          std::lock_guard lock(w->url_m_);
          if (w->provisional_ && url == w->committed_url_) w->provisional_url_ = target;
        }
        if (w->spec_.on_page_load) w->spec_.on_page_load(platform::PageLoad::started);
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
        // A new document replaces the old one only here; a load that stops before this
        // point (refused, a download, a failure) leaves the page as it was.
        w->load_committed_ = true;
        w->drop_held_answers();
        if (!w->is_offline_page(url)) w->stop_retrying();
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
        if (w->spec_.on_page_load)
          w->spec_.on_page_load(committed ? platform::PageLoad::finished
                                          : platform::PageLoad::abandoned);
        break;
      }
    }
  });
}

gboolean LinuxWindow::view_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                          GError* error, gpointer self) {
  return guarded([&]() -> gboolean {
    auto* w = static_cast<LinuxWindow*>(self);
    // A refused load that ends (turned away, or failing before any answer) shows nothing.
    if (w->load_refused_) return TRUE;
    // Stopped on purpose (a new load, a download, a response turned away): nothing failed.
    if (!error || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR)
      return FALSE;
    std::string url = failing_uri ? failing_uri : "";
    auto parsed = core::parse_url(url);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) return FALSE;
    w->show_offline(url, error->message ? error->message : "");
    return TRUE;
  });
}

bool LinuxWindow::is_offline_page(const std::string& url) const {
  const auto& config = fw_.config();
  if (config.offline_page.empty()) return false;
  std::string page = local_origin(config) + config.offline_page;
  return url.compare(0, page.size(), page) == 0 &&
         (url.size() == page.size() || url[page.size()] == '?' || url[page.size()] == '#');
}

void LinuxWindow::load_offline_page(const std::string& url, const std::string& why, bool ended) {
  const auto& config = fw_.config();
  GCharPtr to(g_uri_escape_string(url.c_str(), nullptr, FALSE));
  GCharPtr text(g_uri_escape_string(why.c_str(), nullptr, FALSE));
  std::string page = local_origin(config) + config.offline_page + "?url=" + to.get() +
                     "&error=" + text.get() + (ended ? "&ended=1" : "");
  webkit_web_view_load_uri(view_, page.c_str());
}

void LinuxWindow::show_offline(const std::string& url, const std::string& why) {
  if (fw_.config().offline_page.empty() || !view_) return;
  retry_url_ = url;
  load_offline_page(url, why);
  // 5 s, then twice as long each time, at most 5 minutes: a service that is down for a while
  // is not asked every few seconds, a network that comes back is noticed at once anyway.
  retry_delay_s_ = retry_delay_s_ == 0 ? 5 : std::min<guint>(retry_delay_s_ * 2, 300);
  if (retry_source_) g_source_remove(retry_source_);
  retry_source_ = g_timeout_add_seconds(retry_delay_s_, &LinuxWindow::retry_timeout_cb, this);
}

void LinuxWindow::retry_now() {
  if (retry_source_) g_source_remove(retry_source_);
  retry_source_ = 0;
  if (retry_url_.empty() || !view_) return;
  webkit_web_view_load_uri(view_, retry_url_.c_str());
}

void LinuxWindow::stop_retrying() {
  if (retry_source_) g_source_remove(retry_source_);
  retry_source_ = 0;
  retry_url_.clear();
  retry_delay_s_ = 0;
}

gboolean LinuxWindow::retry_timeout_cb(gpointer self) {
  guarded([self] {
    auto* w = static_cast<LinuxWindow*>(self);
    w->retry_source_ = 0;
    w->retry_now();
  });
  return G_SOURCE_REMOVE;
}

void LinuxWindow::network_changed_cb(GNetworkMonitor*, gboolean available, gpointer self) {
  guarded([&] {
    auto* w = static_cast<LinuxWindow*>(self);
    if (available && !w->retry_url_.empty()) w->retry_now();
  });
}

void LinuxWindow::view_web_process_terminated_cb(WebKitWebView*,
                                                 WebKitWebProcessTerminationReason reason,
                                                 gpointer self) {
  guarded([&] {
    const char* why = "ended";
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED: why = "crashed"; break;
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: why = "exceeded its memory limit"; break;
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: why = "terminated"; break;
    }
    static_cast<LinuxWindow*>(self)->web_process_ended(why);
  });
}

void LinuxWindow::web_process_ended(const char* reason) {
  if (!view_) return;
  // The page went with its process, and so did any load under way: until a new page commits
  // the view shows none, no script of ours runs and no call can come.
  std::string shown;
  {
    std::lock_guard lock(url_m_);
    shown = std::exchange(committed_url_, std::string());
    provisional_ = false;
    provisional_url_.clear();
  }
  load_refused_ = load_committed_ = false;
  checked_url_.clear();
  announced_link_.clear();
  top_frame_gesture_ = false;
  top_frame_target_.clear();
  drop_held_answers();
  if (spec_.on_page_load) spec_.on_page_load(platform::PageLoad::gone);

  // The page it showed, or the one our own page stood in for, or where the window starts.
  std::string again = shown;
  if (again.empty() || is_offline_page(again)) again = retry_url_.empty() ? start_url() : retry_url_;
  if (again.empty()) {
    std::fprintf(stderr, "web process ended (%s)\n", reason);
    return;
  }
  if (restarts_.may_restart(std::chrono::steady_clock::now())) {
    std::fprintf(stderr, "web process ended (%s); loading the page again\n", reason);
    webkit_web_view_load_uri(view_, again.c_str());
    return;
  }
  // It keeps ending: our own page, which needs no more than a small process, and the user
  // decides when to try the service again.
  const auto window_s = std::chrono::duration_cast<std::chrono::seconds>(RestartBudget::WINDOW);
  std::fprintf(stderr, "web process ended (%s); %zu ends within %lld s, showing the offline page\n",
               reason, RestartBudget::ENDS, static_cast<long long>(window_s.count()));
  stop_retrying();
  if (!fw_.config().offline_page.empty())
    load_offline_page(again,
                      "Its process ended " +
                          std::to_string(RestartBudget::ENDS) + " times within a minute.",
                      true);
}

gboolean LinuxWindow::view_tls_errors_cb(WebKitWebView* view, gchar* failing_uri,
                                         GTlsCertificate* certificate, GTlsCertificateFlags,
                                         gpointer self) {
  return guarded([&]() -> gboolean {
    auto* w = static_cast<LinuxWindow*>(self);
    if (!w->fw_.web_context().trust_test_certificate(failing_uri, certificate)) return FALSE;
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
  });
}

void LinuxWindow::view_uri_cb(WebKitWebView* view, GParamSpec*, gpointer self) {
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

gboolean LinuxWindow::view_context_menu_cb(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                           WebKitHitTestResult*, gpointer self) {
  return guarded([&]() -> gboolean {
    auto* w = static_cast<LinuxWindow*>(self);
    // No menu at all under the lock cover.
    if (w->covered_) return TRUE;
    // Editing and copying stay; what would move the view to another page goes, so that every
    // page is reached through the navigation rule and a link the page offers.
    static constexpr WebKitContextMenuAction leaving[] = {
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
    };
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      auto action = webkit_context_menu_item_get_stock_action(item);
      for (auto gone : leaving)
        if (action == gone) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // A menu left with nothing to do is not shown.
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
      if (!webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(l->data))) return FALSE;
    return TRUE;
  });
}

void LinuxWindow::content_link_announced_cb(WebKitUserContentManager*,
                                            WebKitJavascriptResult* result, gpointer self) {
  guarded([&] {
    auto* w = static_cast<LinuxWindow*>(self);
    w->announced_link_.clear();
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    w->top_frame_gesture_ = true;
    GCharPtr text(jsc_value_to_string(value));
    if (text) w->announced_link_ = text.get();
  });
}

}  // namespace linux_adapters

// Banners through org.freedesktop.Notifications: our own small client on a private
// connection to the session bus.
//
// Everything that talks to the bus runs on a GMainContext of our own, iterated by the
// "notifications" thread, so that banners work whether or not anybody runs the default main
// context (the application's loop, but also tests and early start-up). show() only queues the
// banner and wakes that thread, which posts the queue in order, one call at a time, with
// asynchronous calls: neither the caller nor the signals wait for a server that is slow or
// never answers. A stalled server costs the banners it does not take, and the queue keeps
// only the newest ones. Replies and signals are dispatched on that one context in the order
// they came, so an action on a banner is never judged before its id is known. Listeners run
// on a short-lived "banner-action" thread per event: a listener may wait for the application's
// main loop or for the network, and one slow action must not hold up the next.
//
// What a banner sends: Notify(app name, replaces 0, no icon, title, body, actions, hints, -1).
// Actions (only when the server lists "actions"): each action of the banner's type as
// id/title, then "default" for a click on the banner. A text-input action is sent, where the
// server lists "inline-reply", as the KDE convention has it: the action "inline-reply" with
// the action's title, and the hints "x-kde-reply-placeholder-text" and
// "x-kde-reply-submit-button-text"; the typed text comes back as NotificationReplied. Servers
// without that extension get no button for a text-input action (it could not carry the text).
// Hints: "desktop-entry" always.
//
// Rich banners take their actions from a category instead of an action type, and what is done
// with them goes to the delegate instead of the listeners. They need a server that lists
// "actions": without one, or when the server refuses them, their fallback runs on the loop
// thread and usually posts the plain form of the same banner.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/thread.h"
#include "platform/linux/adapters.h"
#include "platform/linux/glib_ptr.h"

namespace linux_adapters {
namespace {

using platform::Banner;
using platform::BannerAction;
using platform::BannerEvent;
using Listener = std::function<void(const BannerEvent&)>;

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDesktopEntry = "example.velsor.inbox";
constexpr int kCallTimeoutMs = 5000;
constexpr std::size_t kKeptBanners = 500;
// Banners waiting while the server is slow: beyond this the oldest is dropped, since a server
// that takes nothing for minutes would otherwise make us hold every banner of the session.
constexpr std::size_t kWaitingBanners = 50;
// A server that could not tell its capabilities is asked again after this long, or as soon as
// the name has a new owner: soon enough for one that was only busy (at login, say), seldom
// enough that one that never answers costs a time-out every few minutes, not one per banner.
constexpr auto kCapsRetry = std::chrono::minutes(5);

std::string error_text(GErrorPtr error) {
  if (!error) return "unknown D-Bus failure";
  g_dbus_error_strip_remote_error(error.get());
  return error->message;
}

// D-Bus strings must be valid UTF-8; texts from third parties may not be.
std::string valid_utf8(const std::string& s) {
  GCharPtr fixed(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
  return fixed.get();
}

std::string escape_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Caps {
  bool actions = false;
  bool body_markup = false;
  bool inline_reply = false;
};

struct Posted {
  std::uint32_t id = 0;
  std::string owner;  // the unique name that answered Notify
  nlohmann::json extras;
  bool rich = false;
  std::map<std::string, std::string> keys;  // action key sent -> action id for listeners
  std::string reply_action;                 // the text-input action sent as inline reply
};

using ConnectionRef = GObjectPtr<GDBusConnection>;
using MessageRef = GObjectPtr<GDBusMessage>;

class State;
thread_local const State* event_thread_of = nullptr;

// What a call under way carries to its answer.
struct PendingCapabilities {
  State* state;
  std::uint64_t server;
  Banner banner;
};
struct PendingNotify {
  State* state;
  Posted posted;
  std::function<void(platform::RichMiss, const std::string&)> fallback;  // rich banners
};

class State : public std::enable_shared_from_this<State> {
 public:
  explicit State(std::string app_name)
      : app_name_(valid_utf8(app_name)), ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {}

  void start() {
    auto self = shared_from_this();
    loop_done_ = loop_exit_.get_future();
    core::spawn("notifications", [self] { self->run_loop(); });
    // Connect now so that the owner is known and signals are seen from the start; a failure
    // here is retried with the next banner.
    wake();
  }

  void stop() {
    {
      std::lock_guard l(m_);
      stopping_ = true;
      queue_.clear();
    }
    // A call under way ends now rather than at its time-out.
    g_cancellable_cancel(cancel_.get());
    on_loop([this] {
      drop_connection();
      running_ = false;
    });
    loop_done_.wait();
    std::unique_lock l(flight_m_);
    int own = event_thread_of == this ? 1 : 0;
    flight_cv_.wait(l, [&] { return in_flight_ <= own; });
  }

  void register_action_type(std::string id, std::vector<BannerAction> actions) {
    std::lock_guard l(m_);
    types_[std::move(id)] = std::move(actions);
  }

  void add_listener(Listener listener) {
    std::lock_guard l(m_);
    listeners_.push_back(std::move(listener));
  }

  void set_categories(std::vector<std::pair<std::string, std::vector<BannerAction>>> categories) {
    std::lock_guard l(m_);
    categories_.clear();
    for (auto& [id, actions] : categories) categories_[std::move(id)] = std::move(actions);
  }

  void set_delegate(Listener delegate) {
    std::lock_guard l(m_);
    delegate_ = std::move(delegate);
  }

  bool supports_inline_reply() {
    std::lock_guard l(m_);
    return caps_ && caps_->inline_reply;
  }

  std::expected<void, std::string> show(const Banner& banner) {
    bool dropped = false;
    {
      std::lock_guard l(m_);
      if (stopping_) return std::unexpected("the notification client has stopped");
      if (queue_.size() >= kWaitingBanners) {
        queue_.pop_front();
        dropped = true;
      }
      queue_.push_back(banner);
    }
    if (dropped) std::fprintf(stderr, "notification dropped: %zu banners wait for the server\n", kWaitingBanners);
    wake();
    return {};
  }

 private:
  void run_loop() {
    g_main_context_push_thread_default(ctx_.get());
    // A call under way needs the context until its answer (cancelled at stop) has come.
    while (running_ || busy_) g_main_context_iteration(ctx_.get(), TRUE);
    while (g_main_context_iteration(ctx_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_.get());
    loop_exit_.set_value();
  }

  // Runs `f` on the loop thread and waits for it.
  template <class F>
  void on_loop(F f) {
    struct Job {
      F f;
      std::promise<void> done;
    };
    auto* job = new Job{std::move(f), {}};
    auto finished = job->done.get_future();
    g_main_context_invoke_full(
        ctx_.get(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->f();
          j->done.set_value();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    finished.wait();
  }

  // Has the loop thread look at the queue, without waiting for it.
  void wake() {
    g_main_context_invoke(
        ctx_.get(),
        [](gpointer self) -> gboolean {
          static_cast<State*>(self)->pump();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  bool stopping() {
    std::lock_guard l(m_);
    return stopping_;
  }

  // Loop thread: starts on the oldest waiting banner unless a call is under way. The answer
  // of each call comes back here, so banners leave one after the other, in order.
  void pump() {
    while (!busy_) {
      std::optional<Banner> next;
      {
        std::lock_guard l(m_);
        if (stopping_) return;
        if (!queue_.empty()) {
          next = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (auto failure = setup()) {
        if (!next) return;
        missed(*next, *failure);
        continue;
      }
      if (!next) return;
      post(std::move(*next));
    }
  }

  static void failed(const std::string& text) { std::fprintf(stderr, "notification failed: %s\n", text.c_str()); }

  // Loop thread: a banner that could not be posted. A rich one has its fallback instead of the
  // line; what the fallback posts is queued behind it.
  static void missed(const Banner& banner, const std::string& text) {
    if (banner.rich && banner.fallback) return banner.fallback(platform::RichMiss::failed, text);
    failed(text);
  }

  // Loop thread: the capabilities first, once per owner of the name, then the banner.
  void post(Banner banner) {
    std::optional<Caps> caps;
    std::uint64_t server = 0;
    {
      std::lock_guard l(m_);
      server = server_;
      if (caps_) caps = *caps_;
      // Until the query may be asked again, banners go out with no optional capability.
      else if (caps_failed_at_ && std::chrono::steady_clock::now() - *caps_failed_at_ < kCapsRetry)
        caps = Caps{};
    }
    busy_ = true;
    if (caps) return notify(banner, *caps);
    g_dbus_connection_call(conn_.get(), kBusName, kPath, kInterface, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel_.get(),
                           on_capabilities, new PendingCapabilities{this, server, std::move(banner)});
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCapabilities> call(static_cast<PendingCapabilities*>(data));
    GErrorPtr error;
    GVariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
    call->state->capabilities_answered(*call, answer.get(), std::move(error));
  }

  void capabilities_answered(const PendingCapabilities& call, GVariant* answer, GErrorPtr error) {
    if (stopping()) {
      busy_ = false;
      return;
    }
    Caps caps;
    if (answer) {
      GVariantIterPtr iter;
      const gchar* cap = nullptr;
      g_variant_get(answer, "(as)", static_cast<GVariantIter**>(out(iter)));
      while (g_variant_iter_next(iter.get(), "&s", &cap)) {
        std::string_view c(cap);
        caps.actions |= c == "actions";
        caps.body_markup |= c == "body-markup";
        caps.inline_reply |= c == "inline-reply";
      }
    } else {
      std::fprintf(stderr, "notification server capabilities unknown: %s\n", error_text(std::move(error)).c_str());
    }
    {
      std::lock_guard l(m_);
      // An answer from an owner that has gone since is not kept for its successor.
      if (server_ == call.server) {
        if (answer)
          caps_ = caps;
        else
          caps_failed_at_ = std::chrono::steady_clock::now();
      }
    }
    // The banner goes out with what is known, even when the query failed.
    notify(call.banner, caps);
    if (!busy_) pump();
  }

  // Loop thread, busy_ set: sends Notify for the banner, or (a rich banner on a server
  // without actions) runs its fallback and clears busy_.
  void notify(const Banner& banner, const Caps& caps) {
    if (banner.rich && !caps.actions) {
      // busy_ stays set while the fallback queues its banner, so that it is posted after this.
      if (banner.fallback) banner.fallback(platform::RichMiss::no_actions, "");
      busy_ = false;
      return;
    }
    std::vector<BannerAction> actions;
    {
      std::lock_guard l(m_);
      const auto& named = banner.rich ? categories_ : types_;
      const std::string& name = banner.rich ? banner.category : banner.action_type;
      if (auto it = named.find(name); it != named.end()) actions = it->second;
    }
    Posted posted;
    posted.extras = banner.extras;
    posted.rich = banner.rich;
    auto fallback = banner.rich ? banner.fallback : nullptr;
    GVariantBuilder keys, hints;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    auto add_key = [&](const std::string& key, const std::string& title) {
      g_variant_builder_add(&keys, "s", valid_utf8(key).c_str());
      g_variant_builder_add(&keys, "s", valid_utf8(title).c_str());
    };
    auto add_hint = [&](const char* name, const std::string& value) {
      g_variant_builder_add(&hints, "{sv}", name, g_variant_new_string(valid_utf8(value).c_str()));
    };
    if (caps.actions) {
      for (const auto& action : actions) {
        if (!action.text_input) {
          add_key(action.id, action.title);
          posted.keys[valid_utf8(action.id)] = action.id;
        } else if (caps.inline_reply && posted.reply_action.empty()) {
          // The extension allows one reply field a banner: the first text-input action.
          add_key("inline-reply", action.title);
          posted.reply_action = action.id;
          if (!action.text_placeholder.empty()) add_hint("x-kde-reply-placeholder-text", action.text_placeholder);
          if (!action.text_button.empty()) add_hint("x-kde-reply-submit-button-text", action.text_button);
        }
      }
      add_key("default", "");
      posted.keys["default"] = "tap";
    }
    add_hint("desktop-entry", kDesktopEntry);
    std::string body = valid_utf8(banner.body.value_or(""));
    if (caps.body_markup) body = escape_markup(body);

    MessageRef call(g_dbus_message_new_method_call(kBusName, kPath, kInterface, "Notify"));
    g_dbus_message_set_body(call.get(), g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "",
                                                      valid_utf8(banner.title).c_str(), body.c_str(),
                                                      &keys, &hints, -1));
    g_dbus_connection_send_message_with_reply(conn_.get(), call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              kCallTimeoutMs, nullptr, cancel_.get(), on_notified,
                                              new PendingNotify{this, std::move(posted), std::move(fallback)});
  }

  static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingNotify> call(static_cast<PendingNotify*>(data));
    GErrorPtr error;
    MessageRef reply(
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, out(error)));
    call->state->notified(std::move(call->posted), call->fallback, reply.get(), std::move(error));
  }

  void notified(Posted posted, const std::function<void(platform::RichMiss, const std::string&)>& fallback,
                GDBusMessage* reply, GErrorPtr error) {
    if (stopping()) {
      busy_ = false;
      return;
    }
    auto miss = [&](const std::string& text) {
      if (fallback) return fallback(platform::RichMiss::failed, text);
      failed(text);
    };
    if (!reply) {
      miss(error_text(std::move(error)));
    } else if (g_dbus_message_to_gerror(reply, out(error))) {
      miss(error_text(std::move(error)));
    } else if (GVariant* answer = g_dbus_message_get_body(reply);
               !answer || !g_variant_is_of_type(answer, G_VARIANT_TYPE("(u)"))) {
      miss("the notification server answered Notify without an id");
    } else {
      g_variant_get(answer, "(u)", &posted.id);
      const char* sender = g_dbus_message_get_sender(reply);
      posted.owner = sender ? sender : "";
      remember(std::move(posted));
    }
    busy_ = false;
    pump();
  }

  // Loop thread: a fresh connection with its subscriptions, unless the current one is open.
  std::optional<std::string> setup() {
    if (conn_ && !g_dbus_connection_is_closed(conn_.get())) return std::nullopt;
    drop_connection();
    GErrorPtr error;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel_.get(), out(error)));
    if (!address) return error_text(std::move(error));
    // A private connection: closing it never ends the process, and nothing else shares it.
    ConnectionRef owned(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_.get(), out(error)));
    if (!owned) return error_text(std::move(error));
    GDBusConnection* conn = owned.get();
    // No sender filter here: on_signal judges the sender itself, against the tracked owner.
    for (const char* member : {"ActionInvoked", "NotificationClosed", "NotificationReplied"})
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(conn, nullptr, kInterface, member, kPath,
                                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  on_signal, this, nullptr));
    watch_ = g_bus_watch_name_on_connection(conn, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                            on_vanished, this, nullptr);
    // The watch reports the owner later; ask now as well, so that signals are judged from the
    // start. The bus has our match rules before it answers, so no change after this is missed.
    // The bus itself answers this, never the notification server.
    GVariantPtr owner(g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel_.get(), nullptr));
    if (owner) {
      const gchar* name = nullptr;
      g_variant_get(owner.get(), "(&s)", &name);
      owner_changed(std::string(name));
    }
    conn_ = std::move(owned);
    return std::nullopt;
  }

  // Loop thread.
  void drop_connection() {
    ConnectionRef conn = std::move(conn_);
    {
      std::lock_guard l(m_);
      forget_server();
    }
    if (watch_) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (!conn) {
      subscriptions_.clear();
      return;
    }
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn.get(), id);
    subscriptions_.clear();
    g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
  }

  // Under m_: what belonged to the server that is gone.
  void forget_server() {
    owner_.reset();
    caps_.reset();
    caps_failed_at_.reset();
    ++server_;
    posted_.clear();
    by_id_.clear();
  }

  void remember(Posted posted) {
    std::lock_guard l(m_);
    if (auto it = by_id_.find(posted.id); it != by_id_.end()) {
      posted_.erase(it->second);
      by_id_.erase(it);
    }
    std::uint32_t id = posted.id;
    posted_.push_back(std::move(posted));
    by_id_[id] = std::prev(posted_.end());
    while (posted_.size() > kKeptBanners) {
      by_id_.erase(posted_.front().id);
      posted_.pop_front();
    }
  }

  // Loop thread.
  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    static_cast<State*>(self)->owner_changed(owner);
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<State*>(self)->owner_changed(std::nullopt);
  }
  void owner_changed(std::optional<std::string> owner) {
    std::lock_guard l(m_);
    if (owner_ == owner) return;
    // A new server: the old one's banners and their ids are gone with it.
    forget_server();
    owner_ = std::move(owner);
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer self) {
    static_cast<State*>(self)->signal(sender ? sender : "", member ? member : "", params);
  }

  void signal(std::string_view sender, std::string_view member, GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE(member == "NotificationClosed" ? "(uu)" : "(us)"))) return;
    std::optional<BannerEvent> event;
    std::vector<Listener> listeners;
    {
      std::lock_guard l(m_);
      // Only the name's current owner speaks for the server, and only about our banners.
      if (!owner_ || sender != *owner_) return;
      guint32 id = 0;
      const gchar* text = nullptr;
      if (member == "NotificationClosed") {
        guint32 reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
      } else {
        g_variant_get(params, "(u&s)", &id, &text);
      }
      auto it = by_id_.find(id);
      if (it == by_id_.end() || it->second->owner != sender) return;
      const Posted& posted = *it->second;
      if (member == "NotificationClosed") {
        posted_.erase(it->second);
        by_id_.erase(it);
        return;
      }
      if (posted.rich) {
        if (!delegate_) return;
        listeners = {delegate_};
      } else {
        listeners = listeners_;
      }
      if (member == "ActionInvoked") {
        auto key = posted.keys.find(text);
        if (key == posted.keys.end()) return;
        event = BannerEvent{key->second, posted.extras, std::nullopt};
      } else if (member == "NotificationReplied") {
        if (posted.reply_action.empty()) return;
        event = BannerEvent{posted.reply_action, posted.extras, std::string(text)};
      } else {
        return;
      }
    }
    if (!listeners.empty()) deliver(std::move(*event), std::move(listeners));
  }

  void deliver(BannerEvent event, std::vector<Listener> listeners) {
    {
      std::lock_guard l(flight_m_);
      ++in_flight_;
    }
    struct Flight {
      State* state;
      ~Flight() {
        std::lock_guard l(state->flight_m_);
        --state->in_flight_;
        state->flight_cv_.notify_all();
      }
    };
    try {
      core::spawn("banner-action", [self = shared_from_this(), event = std::move(event),
                                    listeners = std::move(listeners)] {
        Flight flight{self.get()};
        event_thread_of = self.get();
        for (const auto& listener : listeners) listener(event);
      });
    } catch (const std::exception& e) {
      Flight flight{this};
      std::fprintf(stderr, "banner action lost: %s\n", e.what());
    }
  }

  const std::string app_name_;
  const GMainContextPtr ctx_;
  const GObjectPtr<GCancellable> cancel_;  // cancelled at stop
  std::promise<void> loop_exit_;
  std::shared_future<void> loop_done_;

  // Loop thread only.
  bool running_ = true;
  bool busy_ = false;  // a call to the server is under way
  ConnectionRef conn_;
  std::vector<guint> subscriptions_;
  guint watch_ = 0;

  std::mutex m_;
  bool stopping_ = false;
  std::deque<Banner> queue_;  // waiting to be posted, oldest first
  std::optional<std::string> owner_;
  std::uint64_t server_ = 0;  // counts the owners seen, so that an old owner's answer is not kept
  std::optional<Caps> caps_;
  std::optional<std::chrono::steady_clock::time_point> caps_failed_at_;
  std::map<std::string, std::vector<BannerAction>> types_;
  std::vector<Listener> listeners_;
  std::map<std::string, std::vector<BannerAction>> categories_;
  Listener delegate_;
  std::list<Posted> posted_;  // oldest first
  std::unordered_map<std::uint32_t, std::list<Posted>::iterator> by_id_;

  std::mutex flight_m_;
  std::condition_variable flight_cv_;
  int in_flight_ = 0;
};

class DbusNotifications : public NotificationsClient {
 public:
  DbusNotifications(std::string app_name, bool connect_now)
      : state_(std::make_shared<State>(std::move(app_name))) {
    if (connect_now) connect();
  }
  ~DbusNotifications() override {
    if (started_) state_->stop();
  }

  void connect() override {
    std::call_once(start_once_, [this] {
      state_->start();
      started_ = true;
    });
  }
  void register_action_type(std::string id, std::vector<BannerAction> actions) override {
    state_->register_action_type(std::move(id), std::move(actions));
  }
  void add_listener(std::function<void(const BannerEvent&)> listener) override {
    state_->add_listener(std::move(listener));
  }
  void set_categories(std::vector<std::pair<std::string, std::vector<BannerAction>>> categories) override {
    state_->set_categories(std::move(categories));
  }
  void set_delegate(std::function<void(const BannerEvent&)> delegate) override {
    state_->set_delegate(std::move(delegate));
  }
  std::expected<void, std::string> show(const Banner& banner) override {
    connect();
    return state_->show(banner);
  }
  bool supports_inline_reply() const override { return state_->supports_inline_reply(); }

 private:
  std::shared_ptr<State> state_;
  std::once_flag start_once_;
  std::atomic<bool> started_ = false;
};

}  // namespace

std::unique_ptr<NotificationsClient> make_notifications(std::string app_name, bool connect_now) {
  return std::make_unique<DbusNotifications>(std::move(app_name), connect_now);
}

}  // namespace linux_adapters

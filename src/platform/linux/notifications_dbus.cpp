// Banners through org.freedesktop.Notifications: our own small client on a private
// connection to the session bus.
//
// Signals are received on a GMainContext of our own, iterated by the "notifications" thread,
// so that banners work whether or not anybody runs the default main context (the
// application's loop, but also tests and early start-up). show() calls the server
// synchronously from whatever thread it runs on. Listeners run on a short-lived
// "banner-action" thread per event: a listener may wait for the application's main loop or
// for the network, and one slow action must not hold up the next.
//
// What a banner sends: Notify(app name, replaces 0, no icon, title, body, actions, hints, -1).
// Actions (only when the server lists "actions"): each action of the banner's type as
// id/title, then "default" for a click on the banner. A text-input action is sent, where the
// server lists "inline-reply", as the KDE convention has it: the action "inline-reply" with
// the action's title, and the hints "x-kde-reply-placeholder-text" and
// "x-kde-reply-submit-button-text"; the typed text comes back as NotificationReplied. Servers
// without that extension get no button for a text-input action (it could not carry the text).
// Hints: "desktop-entry" always.
#include <gio/gio.h>

#include <condition_variable>
#include <cstdio>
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
  std::map<std::string, std::string> keys;  // action key sent -> action id for listeners
  std::string reply_action;                 // the text-input action sent as inline reply
};

using ConnectionRef = GObjectPtr<GDBusConnection>;
using MessageRef = GObjectPtr<GDBusMessage>;

class State;
thread_local const State* event_thread_of = nullptr;

class State : public std::enable_shared_from_this<State> {
 public:
  explicit State(std::string app_name) : app_name_(valid_utf8(app_name)), ctx_(g_main_context_new()) {}

  void start() {
    auto self = shared_from_this();
    loop_done_ = loop_exit_.get_future();
    core::spawn("notifications", [self] { self->run_loop(); });
    // Connect now so that events of the session are seen from the start; a failure here is
    // retried by show().
    on_loop([this] { return setup(); });
  }

  void stop() {
    on_loop([this] {
      drop_connection();
      running_ = false;
      return std::optional<std::string>();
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

  bool supports_inline_reply() {
    auto conn = connection();
    if (!conn) return false;
    auto caps = capabilities(conn->get());
    return caps && caps->inline_reply;
  }

  std::expected<void, std::string> show(const Banner& banner) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    auto caps = capabilities(conn->get());
    if (!caps) return std::unexpected(caps.error());

    std::vector<BannerAction> actions;
    {
      std::lock_guard l(m_);
      if (auto it = types_.find(banner.action_type); it != types_.end()) actions = it->second;
    }
    Posted posted;
    posted.extras = banner.extras;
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
    if (caps->actions) {
      for (const auto& action : actions) {
        if (!action.text_input) {
          add_key(action.id, action.title);
          posted.keys[valid_utf8(action.id)] = action.id;
        } else if (caps->inline_reply && posted.reply_action.empty()) {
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
    if (caps->body_markup) body = escape_markup(body);

    MessageRef call(g_dbus_message_new_method_call(kBusName, kPath, kInterface, "Notify"));
    g_dbus_message_set_body(call.get(), g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "",
                                                      valid_utf8(banner.title).c_str(), body.c_str(),
                                                      &keys, &hints, -1));
    // Sent from the loop thread and answered there: the answer is then handled before any
    // signal the server sends after it, so a click that follows at once finds the banner's id.
    // This thread only waits for the outcome; the call's own time limit bounds the wait.
    auto sent = std::make_shared<Sent>();
    sent->posted = std::move(posted);
    auto outcome = sent->done.get_future();
    auto failure = on_loop([this, conn = std::move(*conn), call = std::move(call), sent]() mutable {
      auto* held = new std::shared_ptr<Sent>(sent);
      (*held)->state = this;
      g_dbus_connection_send_message_with_reply(conn.get(), call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, nullptr, &State::notify_answered,
                                                held);
      return std::optional<std::string>();
    });
    if (failure) return std::unexpected(*failure);
    return outcome.get();
  }

  // What a Notify call waits for, and what its answer is kept with.
  struct Sent {
    State* state = nullptr;
    Posted posted;
    std::promise<std::expected<void, std::string>> done;
  };

  // Loop thread: the answer to a Notify call.
  static void notify_answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Sent>> held(static_cast<std::shared_ptr<Sent>*>(data));
    Sent& sent = **held;
    GErrorPtr error;
    MessageRef reply(g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result,
                                                                      out(error)));
    if (!reply) return sent.done.set_value(std::unexpected(error_text(std::move(error))));
    if (g_dbus_message_to_gerror(reply.get(), out(error)))
      return sent.done.set_value(std::unexpected(error_text(std::move(error))));
    GVariant* answer = g_dbus_message_get_body(reply.get());
    if (!answer || !g_variant_is_of_type(answer, G_VARIANT_TYPE("(u)")))
      return sent.done.set_value(std::unexpected("the notification server answered Notify without an id"));
    g_variant_get(answer, "(u)", &sent.posted.id);
    const char* sender = g_dbus_message_get_sender(reply.get());
    sent.posted.owner = sender ? sender : "";
    sent.state->remember(std::move(sent.posted));
    sent.done.set_value({});
  }

 private:
  void run_loop() {
    g_main_context_push_thread_default(ctx_.get());
    while (running_) g_main_context_iteration(ctx_.get(), TRUE);
    while (g_main_context_iteration(ctx_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_.get());
    loop_exit_.set_value();
  }

  // Runs `f` on the loop thread and waits for its answer.
  template <class F>
  std::optional<std::string> on_loop(F f) {
    struct Job {
      F f;
      std::promise<std::optional<std::string>> done;
    };
    auto* job = new Job{std::move(f), {}};
    auto answer = job->done.get_future();
    g_main_context_invoke_full(
        ctx_.get(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->done.set_value(j->f());
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return answer.get();
  }

  // Loop thread: a fresh connection with its subscriptions, unless the current one is open.
  std::optional<std::string> setup() {
    {
      std::lock_guard l(m_);
      if (conn_ && !g_dbus_connection_is_closed(conn_.get())) return std::nullopt;
    }
    drop_connection();
    GErrorPtr error;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
    if (!address) return error_text(std::move(error));
    // A private connection: closing it never ends the process, and nothing else shares it.
    ConnectionRef owned(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, out(error)));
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
    GVariantPtr owner(g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (owner) {
      const gchar* name = nullptr;
      g_variant_get(owner.get(), "(&s)", &name);
      owner_changed(std::string(name));
    }
    std::lock_guard l(m_);
    conn_ = std::move(owned);
    return std::nullopt;
  }

  // Loop thread.
  void drop_connection() {
    ConnectionRef conn;
    {
      std::lock_guard l(m_);
      conn = std::move(conn_);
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
    posted_.clear();
    by_id_.clear();
  }

  std::expected<ConnectionRef, std::string> connection() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      {
        std::lock_guard l(m_);
        if (conn_ && !g_dbus_connection_is_closed(conn_.get()))
          return ConnectionRef(static_cast<GDBusConnection*>(g_object_ref(conn_.get())));
      }
      if (attempt == 0)
        if (auto failure = on_loop([this] { return setup(); })) return std::unexpected(*failure);
    }
    return std::unexpected("the session bus connection closed");
  }

  std::expected<Caps, std::string> capabilities(GDBusConnection* conn) {
    {
      std::lock_guard l(m_);
      if (caps_) return *caps_;
    }
    GErrorPtr error;
    GVariantPtr answer(g_dbus_connection_call_sync(conn, kBusName, kPath, kInterface, "GetCapabilities", nullptr,
                                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                   nullptr, out(error)));
    if (!answer) return std::unexpected(error_text(std::move(error)));
    Caps caps;
    GVariantIterPtr iter;
    const gchar* cap = nullptr;
    g_variant_get(answer.get(), "(as)", static_cast<GVariantIter**>(out(iter)));
    while (g_variant_iter_next(iter.get(), "&s", &cap)) {
      std::string_view c(cap);
      caps.actions |= c == "actions";
      caps.body_markup |= c == "body-markup";
      caps.inline_reply |= c == "inline-reply";
    }
    std::lock_guard l(m_);
    caps_ = caps;
    return caps;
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
      listeners = listeners_;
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
  std::promise<void> loop_exit_;
  std::shared_future<void> loop_done_;

  // Loop thread only.
  bool running_ = true;
  std::vector<guint> subscriptions_;
  guint watch_ = 0;

  std::mutex m_;
  ConnectionRef conn_;
  std::optional<std::string> owner_;
  std::optional<Caps> caps_;
  std::map<std::string, std::vector<BannerAction>> types_;
  std::vector<Listener> listeners_;
  std::list<Posted> posted_;  // oldest first
  std::unordered_map<std::uint32_t, std::list<Posted>::iterator> by_id_;

  std::mutex flight_m_;
  std::condition_variable flight_cv_;
  int in_flight_ = 0;
};

class DbusNotifications : public platform::Notifications {
 public:
  explicit DbusNotifications(std::string app_name) : state_(std::make_shared<State>(std::move(app_name))) {
    state_->start();
  }
  ~DbusNotifications() override { state_->stop(); }

  void register_action_type(std::string id, std::vector<BannerAction> actions) override {
    state_->register_action_type(std::move(id), std::move(actions));
  }
  void add_listener(std::function<void(const BannerEvent&)> listener) override {
    state_->add_listener(std::move(listener));
  }
  std::expected<void, std::string> show(const Banner& banner) override { return state_->show(banner); }
  bool supports_inline_reply() const override { return state_->supports_inline_reply(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<platform::Notifications> make_notifications(std::string app_name) {
  return std::make_unique<DbusNotifications>(std::move(app_name));
}

}  // namespace linux_adapters

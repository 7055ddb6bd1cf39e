// The banner client against a notification server of the test's own on a private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>

#include "core/thread.h"
#include "integration/private_bus.h"
#include "platform/linux/adapters.h"

namespace {

using platform::Banner;
using platform::BannerAction;
using platform::BannerEvent;
using testbus::ContextThread;
using testbus::PrivateBus;

// The bus name and object path that FakeServer registers its object under and can own. A client
// can only reach a FakeServer here once it calls own().
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Introspection data for the object registered at kPath. Notify takes the app name, replaces id,
// icon, summary, body, actions, hints and expire timeout, and returns an id, in the same order
// answer() unpacks them. The signals are declared here but only ever sent through emit().
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationReplied"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// One Notify call as answer() parsed it, kept so tests can compare what the client sent field by
// field.
struct NotifyCall {
  guint32 id = 0;  // the id the server answered
  std::string app_name;
  guint32 replaces_id = 0;
  std::string icon, summary, body;
  std::vector<std::string> actions;
  // String hints are stored verbatim; any other hint value is stored as g_variant_print text, so
  // every hint compares as a plain string.
  std::map<std::string, std::string> hints;
  gint32 expire = 0;
};

// A peer on the bus: a notification server once it owns the name, an impostor otherwise.
// It can hold every call unanswered until the test releases it, as a server that hangs does.
class FakeServer {
 public:
  // Opens a connection of its own on the private bus and registers the object through thread_.
  // Method calls then arrive in on_method with this as user data. The node info is released once
  // registration has run.
  FakeServer(const PrivateBus& bus, std::vector<std::string> caps) : caps_(std::move(caps)), conn_(bus.connect()) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Only a method handler is given, with no property handlers, so every call on the object goes
    // through on_method.
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    thread_.invoke([&] {
      registration_ = g_dbus_connection_register_object(conn_, kPath, info->interfaces[0], &vtable, this, nullptr,
                                                        nullptr);
    });
    g_dbus_node_info_unref(info);
  }
  // release() comes first so that any held invocation is answered before the object is
  // unregistered and the connection closed. Without it, a client waiting on a held call would
  // still be waiting when the connection goes away.
  ~FakeServer() {
    release();
    thread_.invoke([&] { g_dbus_connection_unregister_object(conn_, registration_); });
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  // Asks the bus for kName and expects reply code 1. bus_call yields 0 for an error or an
  // unexpected reply shape, so a failed request fails this expectation.
  void own() { EXPECT_EQ(bus_call("RequestName", g_variant_new("(su)", kName, 4u)), 1u); }
  // The reply is ignored; a test that calls this only needs the name given up before a successor
  // asks for it.
  void release_name() { bus_call("ReleaseName", g_variant_new("(s)", kName)); }

  // Sends the signal to everyone, and returns once the bus has passed it on.
  void emit(const char* member, GVariant* params) {
    // A null destination broadcasts the signal to every peer that listens, including the impostor
    // case in which this object does not own kName.
    g_dbus_connection_emit_signal(conn_, nullptr, kPath, kName, member, params, nullptr);
    // A synchronous round trip on the same connection. The bus handles one connection's messages
    // in order, so its reply arrives only after the signal sent just before it has been
    // dispatched.
    bus_call("GetId", nullptr);
  }
  // Sends ActionInvoked with the banner id and an action key, as a server does when a button is
  // clicked.
  void invoke(guint32 id, const char* key) { emit("ActionInvoked", g_variant_new("(us)", id, key)); }

  // A copy taken under m_, because answer() appends on the server's thread.
  std::vector<NotifyCall> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  // The Notify calls answered so far, once there are at least n.
  std::vector<NotifyCall> wait_calls(std::size_t n) {
    // Wakes on cv_, which answer() notifies after each stored call. On timeout it still returns
    // what is there, so callers check the size themselves.
    EXPECT_TRUE(testbus::eventually(m_, cv_, [&] { return calls_.size() >= n; })) << "banners: " << n;
    return calls();
  }
  int capability_queries() {
    std::lock_guard l(m_);
    return capability_queries_;
  }

  // From now on, on_method queues invocations in held_ instead of answering them, until release().
  void hold() {
    std::lock_guard l(m_);
    holding_ = true;
  }
  // Returns once n calls are held.
  void wait_held(std::size_t n) {
    // Counts every held invocation, GetCapabilities included, not only Notify.
    EXPECT_TRUE(testbus::eventually(m_, cv_, [&] { return held_.size() >= n; })) << "held calls: " << n;
  }
  // Answers what was held, in order, and holds nothing more.
  void release() {
    // Runs on the server's thread. holding_ is cleared first, so calls arriving meanwhile are
    // answered at once. The queue is swapped out under m_, and answer() runs outside that lock
    // because it takes m_ itself.
    thread_.invoke([&] {
      std::deque<GDBusMethodInvocation*> held;
      {
        std::lock_guard l(m_);
        holding_ = false;
        held.swap(held_);
      }
      // Held invocations are answered in the order they arrived.
      for (auto* invocation : held) answer(invocation);
    });
  }

  // Atomic because the test thread sets these flags while answer() reads them on the server's
  // thread.
  std::atomic<bool> refuse_capabilities = false;
  std::atomic<bool> refuse_rich = false;  // Notify fails for banners with an inline reply

 private:
  // A synchronous call to the bus daemon itself with the default timeout. It returns the single
  // uint32 of the reply, or 0 when the call fails or the reply has another shape.
  guint32 bus_call(const char* method, GVariant* params) {
    GVariant* reply = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 answer = 0;
    if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) g_variant_get(reply, "(u)", &answer);
    if (reply) g_variant_unref(reply);
    return answer;
  }

  // Called for every method on the object. The hold-or-answer choice is made under m_, and
  // answer() is called only after the lock is dropped.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<FakeServer*>(user);
    {
      std::lock_guard l(self->m_);
      if (self->holding_) {
        // Left unanswered; release() answers it later, and the destructor calls release().
        self->held_.push_back(invocation);
        self->cv_.notify_all();
        return;
      }
    }
    self->answer(invocation);
  }

  // On the server's thread.
  void answer(GDBusMethodInvocation* invocation) {
    // Dispatches on the method name alone; the parameters are read only in the branch that needs
    // them.
    std::string_view m(g_dbus_method_invocation_get_method_name(invocation));
    GVariant* params = g_dbus_method_invocation_get_parameters(invocation);
    if (m == "GetCapabilities") {
      {
        std::lock_guard l(m_);
        // Counted before any refusal, so a refused query still counts as asked; the
        // once-per-server tests rely on this.
        ++capability_queries_;
      }
      if (refuse_capabilities) {
        // A D-Bus error reply, so the client learns nothing about what this server supports.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not today");
        return;
      }
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : caps_) g_variant_builder_add(&b, "s", c.c_str());
      // The builder is ended by the "(as)" constructor, and the returned tuple carries caps_ in
      // the order they were given.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
    } else if (m == "Notify") {
      NotifyCall call;
      const gchar *app, *icon, *summary, *body;
      GVariantIter* actions;
      GVariant* hints;
      // The &s strings borrow from params. The actions come as a new iterator and the hints as a
      // new reference; both must be freed on every path.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions,
                    &hints, &call.expire);
      if (refuse_rich) {
        // A copy of the iterator lets the first key be peeked at without consuming actions, which
        // the normal path still walks in full.
        GVariantIter* peek = g_variant_iter_copy(actions);
        const gchar* first = nullptr;
        // With an empty action list g_variant_iter_next fails, and the short-circuit keeps the
        // null first from being compared. Example: actions starting "inline-reply", "Quick Reply"
        // are refused, while "reply", "Reply" goes through.
        bool reply_field = g_variant_iter_next(peek, "&s", &first) && std::string_view(first) == "inline-reply";
        g_variant_iter_free(peek);
        if (reply_field) {
          // Frees what g_variant_get handed out before the early return.
          g_variant_iter_free(actions);
          g_variant_unref(hints);
          // The error text is the reason the rich-banner fallback test expects to receive.
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "too many buttons");
          return;
        }
      }
      // Copied into owned strings here because the borrowed pointers point into the invocation's
      // parameters, which the method return later gives up.
      call.app_name = app;
      call.icon = icon;
      call.summary = summary;
      call.body = body;
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) call.actions.push_back(a);
      g_variant_iter_free(actions);
      GVariantIter it;
      g_variant_iter_init(&it, hints);
      const gchar* key;
      GVariant* value;
      // Each key is borrowed, while each value is a new reference that is released at the end of
      // the loop body.
      while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
          call.hints[key] = g_variant_get_string(value, nullptr);
        } else {
          gchar* printed = g_variant_print(value, TRUE);
          call.hints[key] = printed;
          g_free(printed);
        }
        g_variant_unref(value);
      }
      g_variant_unref(hints);
      {
        std::lock_guard l(m_);
        // Ids count from 1 for each FakeServer, so a successor hands out ids that a former owner
        // already used. ANewOwnerOfTheNameStartsAfresh relies on this.
        call.id = next_id_++;
      }
      // Kept only once the answer is on its way: a test that sees the banner and then sends
      // a signal about it has the signal follow the answer on the bus.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
      std::lock_guard l(m_);
      calls_.push_back(std::move(call));
      cv_.notify_all();
    } else if (m == "GetServerInformation") {
      // Fixed answers; no test inspects them.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      // The only other declared method, CloseNotification, gets an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Returned by GetCapabilities, in the given order.
  std::vector<std::string> caps_;
  // The thread on which the object is registered, held calls are released and the destructor
  // unregisters.
  ContextThread thread_;
  GDBusConnection* conn_;
  guint registration_ = 0;
  // Guards calls_, next_id_, capability_queries_, holding_ and held_.
  std::mutex m_;
  // Notified whenever calls_ or held_ grows; wait_calls and wait_held sleep on it.
  std::condition_variable cv_;
  std::vector<NotifyCall> calls_;
  guint32 next_id_ = 1;
  int capability_queries_ = 0;
  bool holding_ = false;
  // Invocations waiting for release(), in arrival order.
  std::deque<GDBusMethodInvocation*> held_;
};

// Shows the banner and waits for the server to have it; answers its id there.
guint32 post(platform::Notifications& n, FakeServer& server, const Banner& banner) {
  // The new call is taken to be the one at index before. That holds as long as nothing else posts
  // to this server while post() runs.
  std::size_t before = server.calls().size();
  EXPECT_TRUE(n.show(banner));
  auto calls = server.wait_calls(before + 1);
  // Returns 0 when the banner never arrived, after wait_calls has already failed the expectation.
  return calls.size() > before ? calls[before].id : 0;
}

// Summaries in the order the server answered them.
std::vector<std::string> summaries(const std::vector<NotifyCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.summary);
  return out;
}

// What the process writes on its error stream while this lives (passed on afterwards).
class ErrorStream {
 public:
  // Points fd 2 at a pipe whose reader thread collects everything written to it. stderr is flushed
  // first, so text buffered earlier still reaches the real stream.
  ErrorStream() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(stderr);
    // Keeps the real error stream so the destructor can restore it and write the captured text
    // out.
    saved_ = dup(2);
    dup2(fds[1], 2);
    // Closing this end leaves fd 2 as the only writer, so the reader sees end of file once dup2
    // restores fd 2.
    close(fds[1]);
    // The read end is moved into the thread, which closes it after end of file.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[512];
      ssize_t got;
      while ((got = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard l(m_);
        text_.append(buf, static_cast<std::size_t>(got));
        cv_.notify_all();
      }
      close(fd);
    });
  }
  ~ErrorStream() {
    std::fflush(stderr);
    dup2(saved_, 2);  // closes the pipe's last writer: the reader ends
    reader_.join();
    // The captured text goes to the real stream, so the test log keeps it; a short write is
    // ignored.
    [[maybe_unused]] auto written = write(saved_, text_.data(), text_.size());
    close(saved_);
  }

  // The lines that start with `prefix`, once there are at least n of them.
  std::vector<std::string> wait_lines(std::string_view prefix, std::size_t n) {
    // Rescans all of text_ on each wake and counts only complete lines. Example: for text
    // "notification failed: x\nnotif" only the first line counts; the partial second line waits
    // for its newline.
    std::vector<std::string> found;
    EXPECT_TRUE(testbus::eventually(m_, cv_, [&] {
      found.clear();
      std::size_t at = 0, end;
      while ((end = text_.find('\n', at)) != std::string::npos) {
        std::string line = text_.substr(at, end - at);
        if (line.starts_with(prefix)) found.push_back(line);
        at = end + 1;
      }
      return found.size() >= n;
    })) << prefix;
    return found;
  }

 private:
  int saved_ = -1;
  std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  std::thread reader_;
};

// What the listener saw, and on which thread.
struct Recorder {
  // Guards events and threads, which listener calls fill from the client's threads.
  std::mutex m;
  std::condition_variable cv;
  std::vector<BannerEvent> events;
  std::vector<std::string> threads;

  // Captures this, so the Recorder must outlive the client it is given to. The thread name is
  // stored so tests can check which thread delivered each event.
  std::function<void(const BannerEvent&)> listener() {
    return [this](const BannerEvent& e) {
      std::lock_guard l(m);
      events.push_back(e);
      threads.push_back(core::thread_name());
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    return testbus::eventually(m, cv, [&] { return events.size() >= n; });
  }
  std::vector<BannerEvent> seen() {
    std::lock_guard l(m);
    return events;
  }
};

// Two actions in order; the expectations show that the client sends them as key and title pairs
// and adds "default" with an empty title.
std::vector<BannerAction> mail_actions() {
  return {{.id = "reply", .title = "Reply", .foreground = true}, {.id = "archive", .title = "Archive"}};
}

// The six-action kind of type, with its text field first.
std::vector<BannerAction> rich_actions() {
  // The text-input action is sent under the key "inline-reply" only to a server that reports
  // inline-reply. Its button text and placeholder then travel as hints.
  return {{.id = "velsor.reply", .title = "Quick Reply", .text_input = true, .text_button = "Send",
           .text_placeholder = "Reply"},
          {.id = "velsor.replyopen", .title = "Reply", .foreground = true},
          {.id = "velsor.forward", .title = "Forward", .foreground = true},
          {.id = "velsor.archive", .title = "Mark Done"},
          {.id = "velsor.remind", .title = "Remind Me", .foreground = true},
          {.id = "velsor.trash", .title = "Trash", .destructive = true}};
}

// The extras are what tests expect to come back unchanged on every event about this banner.
Banner mail_banner(std::string title, std::string thread) {
  Banner b;
  b.title = std::move(title);
  b.body = "Lunch?";
  b.action_type = "velsor.mail";
  b.extras = {{"account", "a1"}, {"threadId", std::move(thread)}, {"act", "tok"}};
  return b;
}

class NotificationsTest : public ::testing::Test {
 protected:
  // bus is declared before server, so the bus exists before the server connects to it and is torn
  // down after the server closes.
  NotificationsTest() : server(bus, {"actions", "body"}) { server.own(); }

  // A fresh client per call, with the mail type and the recorder's listener already attached.
  std::unique_ptr<platform::Notifications> client() {
    auto n = linux_adapters::make_notifications("Velsor Inbox");
    n->register_action_type("velsor.mail", mail_actions());
    n->add_listener(recorder.listener());
    return n;
  }

  PrivateBus bus;
  FakeServer server;
  Recorder recorder;
};

TEST_F(NotificationsTest, ABannerIsOneNotifyWithItsTextsActionsAndHints) {
  auto n = client();
  ASSERT_TRUE(n->show(mail_banner("Ada Lovelace", "t1")));
  Banner plain;
  plain.title = "Velsor Inbox \xff";  // not UTF-8: sent repaired, not dropped
  ASSERT_TRUE(n->show(plain));

  auto calls = server.wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(server.capability_queries(), 1);  // asked once for the server, not per banner
  EXPECT_EQ(calls[0].app_name, "Velsor Inbox");
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[0].icon, "");
  EXPECT_EQ(calls[0].summary, "Ada Lovelace");
  EXPECT_EQ(calls[0].body, "Lunch?");
  // The client appends "default" with an empty title after the type's own pairs.
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"reply", "Reply", "archive", "Archive", "default", ""}));
  EXPECT_EQ(calls[0].hints, (std::map<std::string, std::string>{{"desktop-entry", "example.velsor.inbox"}}));
  // The expire timeout the client sends for every banner here.
  EXPECT_EQ(calls[0].expire, -1);

  EXPECT_EQ(calls[1].summary, "Velsor Inbox \xef\xbf\xbd");
  EXPECT_EQ(calls[1].body, "");
  EXPECT_EQ(calls[1].actions, (std::vector<std::string>{"default", ""}));
}

TEST(NotificationsCapabilities, WhatIsSentFollowsTheServersCapabilities) {
  struct Case {
    std::vector<std::string> caps;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;
    bool inline_reply;
  };
  const std::map<std::string, std::string> entry = {{"desktop-entry", "example.velsor.inbox"}};
  // No capabilities means no actions and the body as given. With body-markup the body is escaped
  // and the text-input action dropped: five pairs plus default make 12 entries. With inline-reply
  // its pair leads under "inline-reply" with two extra hints: 14 entries.
  const std::vector<Case> cases = {
      {{}, "a <b> & c", {}, entry, false},
      {{"actions", "body-markup"},
       "a &lt;b&gt; &amp; c",
       {"velsor.replyopen", "Reply", "velsor.forward", "Forward", "velsor.archive", "Mark Done", "velsor.remind",
        "Remind Me", "velsor.trash", "Trash", "default", ""},
       entry,
       false},
      {{"actions", "inline-reply"},
       "a <b> & c",
       {"inline-reply", "Quick Reply", "velsor.replyopen", "Reply", "velsor.forward", "Forward", "velsor.archive",
        "Mark Done", "velsor.remind", "Remind Me", "velsor.trash", "Trash", "default", ""},
       {{"desktop-entry", "example.velsor.inbox"},
        {"x-kde-reply-placeholder-text", "Reply"},
        {"x-kde-reply-submit-button-text", "Send"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.caps));
    // Each case gets its own bus and server, so capability queries and ids start fresh.
    PrivateBus bus;
    FakeServer server(bus, c.caps);
    server.own();
    auto n = linux_adapters::make_notifications("Velsor Inbox");
    n->register_action_type("velsor.mail", rich_actions());
    Banner b;
    b.title = "Ada";
    b.body = "a <b> & c";
    b.action_type = "velsor.mail";
    ASSERT_TRUE(n->show(b));
    auto calls = server.wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Ada");
    EXPECT_EQ(calls[0].body, c.body);
    EXPECT_EQ(calls[0].actions, c.actions);
    EXPECT_EQ(calls[0].hints, c.hints);
    EXPECT_EQ(n->supports_inline_reply(), c.inline_reply);
  }
}

TEST(NotificationsCapabilities, AFailedQueryIsNotAskedAgainForEachBanner) {
  PrivateBus bus;
  FakeServer server(bus, {"actions", "inline-reply"});
  server.refuse_capabilities = true;
  server.own();
  auto n = linux_adapters::make_notifications("Velsor Inbox");
  n->register_action_type("velsor.mail", rich_actions());
  post(*n, server, mail_banner("A", "a"));
  post(*n, server, mail_banner("B", "b"));
  // Both posted, with nothing the server did not confirm it takes.
  auto calls = server.calls();
  ASSERT_EQ(summaries(calls), (std::vector<std::string>{"A", "B"}));
  // With the capability query refused, no actions are sent, even though the server would list
  // them.
  for (const auto& call : calls) EXPECT_TRUE(call.actions.empty());
  // One refused query covers both banners.
  EXPECT_EQ(server.capability_queries(), 1);
  EXPECT_FALSE(n->supports_inline_reply());
}

TEST(NotificationsEvents, ActionsClicksAndRepliesReachTheListenerWithTheExtras) {
  PrivateBus bus;
  FakeServer server(bus, {"actions", "inline-reply"});
  server.own();
  Recorder recorder;
  auto n = linux_adapters::make_notifications("Velsor Inbox");
  n->register_action_type("velsor.mail", rich_actions());
  n->add_listener(recorder.listener());
  Banner b = mail_banner("Ada", "t1");
  guint32 id = post(*n, server, b);

  server.invoke(id, "velsor.archive");
  ASSERT_TRUE(recorder.wait_for(1));
  server.invoke(id, "default");
  ASSERT_TRUE(recorder.wait_for(2));
  server.emit("NotificationReplied", g_variant_new("(us)", id, "On my way"));
  ASSERT_TRUE(recorder.wait_for(3));

  auto seen = recorder.seen();
  // A button keeps its own key, "default" arrives as "tap", and a reply arrives as the text-input
  // action's id with the text.
  EXPECT_EQ(seen[0].action, "velsor.archive");
  EXPECT_EQ(seen[0].extras, b.extras);
  EXPECT_FALSE(seen[0].reply_text);
  EXPECT_EQ(seen[1].action, "tap");
  EXPECT_EQ(seen[1].extras, b.extras);
  EXPECT_EQ(seen[2].action, "velsor.reply");
  EXPECT_EQ(seen[2].reply_text, "On my way");
  EXPECT_EQ(seen[2].extras, b.extras);
  std::lock_guard l(recorder.m);
  // Every listener call comes on a thread named "banner-action", never on the bus thread or the
  // test's thread.
  for (const auto& t : recorder.threads) EXPECT_EQ(t, "banner-action");
}

TEST_F(NotificationsTest, SignalsFromOthersOrAboutOtherBannersAreIgnored) {
  auto n = client();
  guint32 id = post(*n, server, mail_banner("Ada", "t1"));

  FakeServer impostor(bus, {});
  impostor.invoke(id, "archive");  // same path, interface and id, but not the name's owner
  server.invoke(id + 1000, "archive");  // an id we never posted
  server.invoke(id, "delete-everything");  // a key we never offered
  server.emit("NotificationReplied", g_variant_new("(us)", id, "text"));  // no reply field was sent
  server.emit("ActionInvoked", g_variant_new("(uu)", id, 7u));  // wrong argument types
  server.invoke(id, "reply");
  ASSERT_TRUE(recorder.wait_for(1));
  n.reset();  // waits for every listener call in flight

  auto seen = recorder.seen();
  // Only the last, well-formed signal from the owner about a known id and an offered key gets
  // through.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].action, "reply");
}

TEST_F(NotificationsTest, ClosedBannersAreForgottenAndOnlyTheNewest500Kept) {
  auto n = client();
  guint32 oldest = post(*n, server, mail_banner("A", "a"));
  guint32 kept = post(*n, server, mail_banner("B", "b"));
  guint32 closed = post(*n, server, mail_banner("C", "c"));
  for (int i = 0; i < 498; ++i) post(*n, server, mail_banner("filler", "f"));
  // 501 posted: A is the oldest and has fallen out; B, still open, is the 500th newest.
  server.emit("NotificationClosed", g_variant_new("(uu)", closed, 2u));
  // A has fallen out of the newest 500, so this click is dropped too; of the three, only B's is
  // heard.
  server.invoke(oldest, "default");
  server.invoke(closed, "default");
  server.invoke(kept, "default");
  // The last banner's click is sent after all of those and read after them, but each click is
  // handed to the listeners on a thread of its own, so the two may be heard in either order.
  guint32 last = post(*n, server, mail_banner("D", "d"));
  server.invoke(last, "default");
  // Two events are expected: B's and D's.
  ASSERT_TRUE(recorder.wait_for(2));
  n.reset();

  std::vector<std::string> threads;
  for (const auto& event : recorder.seen()) {
    EXPECT_EQ(event.action, "tap");
    threads.push_back(event.extras.at("threadId"));
  }
  // Sorted because the two clicks may arrive in either order.
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(threads, (std::vector<std::string>{"b", "d"}));
}

TEST_F(NotificationsTest, ANewOwnerOfTheNameStartsAfresh) {
  auto n = client();
  // The fixture's server lacks inline-reply, which sets up the contrast after the successor takes
  // over.
  guint32 a = post(*n, server, mail_banner("A", "a"));
  EXPECT_FALSE(n->supports_inline_reply());

  server.release_name();
  FakeServer successor(bus, {"actions", "inline-reply"});
  successor.own();
  // Signals are accepted only from the name's current owner.
  server.invoke(a, "default");     // the old server no longer speaks for the name
  successor.invoke(a, "default");  // nor does its id mean anything to the new one
  guint32 b = post(*n, successor, mail_banner("B", "b"));
  ASSERT_EQ(b, a);  // the successor counts from 1 again
  // Its capabilities were asked, not the old server's kept.
  EXPECT_EQ(successor.capability_queries(), 1);
  EXPECT_TRUE(n->supports_inline_reply());
  successor.invoke(b, "default");
  ASSERT_TRUE(recorder.wait_for(1));
  n.reset();

  auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].extras["threadId"], "b");
}

TEST_F(NotificationsTest, ABlockedListenerHoldsUpNoOtherEvent) {
  auto n = linux_adapters::make_notifications("Velsor Inbox");
  n->register_action_type("velsor.mail", mail_actions());
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> seen;
  n->add_listener([&](const BannerEvent& e) {
    std::unique_lock l(m);
    seen.push_back(e.action);
    cv.notify_all();
    // "archive" stands for a listener that waits for the main loop or the network.
    if (e.action == "archive") cv.wait(l, [&] { return released; });
  });
  guint32 id = post(*n, server, mail_banner("A", "a"));
  server.invoke(id, "archive");
  server.invoke(id, "reply");
  // Both events seen while the archive call is still blocked shows that the reply was delivered on
  // another thread.
  EXPECT_TRUE(testbus::eventually(m, cv, [&] { return seen.size() == 2; }));
  {
    std::lock_guard l(m);
    // Released before reset, because reset waits for listener calls in flight and would otherwise
    // wait forever.
    released = true;
    cv.notify_all();
  }
  n.reset();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), (std::set<std::string>{"archive", "reply"}));
}

TEST_F(NotificationsTest, ShowWorksFromManyThreadsAtOnce) {
  auto n = client();
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  // 48: no more than may wait at once, so that none is dropped however slow the server.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // 4 threads times 12 calls give 48 banners.
      for (int i = 0; i < 12; ++i)
        if (!n->show(mail_banner("A", "a"))) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // All 48 banners reach the server; none is dropped.
  EXPECT_EQ(server.wait_calls(48).size(), 48u);
}

TEST_F(NotificationsTest, AServerThatDoesNotAnswerHoldsUpNoCaller) {
  // Held before the client exists, so even its first request to the server waits.
  server.hold();
  auto n = client();
  // Both return although the server answers nothing until it is released below.
  ASSERT_TRUE(n->show(mail_banner("A", "a")));
  ASSERT_TRUE(n->show(mail_banner("B", "b")));
  // The first held call may be the capability query rather than a Notify call.
  server.wait_held(1);  // the client is waiting on the server
  server.release();
  EXPECT_EQ(summaries(server.wait_calls(2)), (std::vector<std::string>{"A", "B"}));
}

TEST_F(NotificationsTest, WhileTheServerHangsOnlyTheNewestBannersWait) {
  ErrorStream errors;
  server.hold();
  auto n = client();
  ASSERT_TRUE(n->show(mail_banner("0", "t")));
  server.wait_held(1);  // "0" is under way; the next 50 may wait
  std::vector<std::string> expected = {"0"};
  for (int i = 1; i <= 51; ++i) {
    // With "0" held and at most 50 waiting, showing "51" drops the oldest waiting banner, "1". The
    // server then sees "0" and "2" to "51": 51 calls.
    ASSERT_TRUE(n->show(mail_banner(std::to_string(i), "t")));
    if (i > 1) expected.push_back(std::to_string(i));
  }
  server.release();
  EXPECT_EQ(summaries(server.wait_calls(51)), expected);
  // Exactly one drop, reported on one line.
  EXPECT_EQ(errors.wait_lines("notification dropped: ", 1).size(), 1u);
}

TEST(NotificationsFailure, ABannerNobodyTakesIsOneLineOnTheErrorStream) {
  for (bool with_bus : {true, false}) {
    SCOPED_TRACE(with_bus ? "nobody owns the name" : "no bus at all");
    ErrorStream errors;
    PrivateBus bus;
    // With the bus stopped, the client cannot even connect; in the other case it connects but
    // finds no owner.
    if (!with_bus) bus.stop();
    auto n = linux_adapters::make_notifications("Velsor Inbox");
    EXPECT_TRUE(n->show(mail_banner("A", "a")));
    auto lines = errors.wait_lines("notification failed: ", 1);
    ASSERT_EQ(lines.size(), 1u);
    // The line carries a reason after its prefix.
    EXPECT_GT(lines[0].size(), std::string_view("notification failed: ").size());
    EXPECT_FALSE(n->supports_inline_reply());
  }
}

TEST(NotificationsFailure, AServerThatComesLaterIsUsed) {
  ErrorStream errors;
  PrivateBus bus;
  auto n = linux_adapters::make_notifications("Velsor Inbox");
  // Fails because no server owns the name yet.
  EXPECT_TRUE(n->show(mail_banner("A", "a")));
  errors.wait_lines("notification failed: ", 1);
  FakeServer server(bus, {"actions"});
  server.own();
  EXPECT_TRUE(n->show(mail_banner("B", "b")));
  // B arrives and A does not: the failed banner is not sent again once a server appears.
  EXPECT_EQ(summaries(server.wait_calls(1)), (std::vector<std::string>{"B"}));
}

// A rich banner: its category's buttons, its events to the delegate alone, and its fallback
// where it cannot go out.
struct Misses {
  // Guards seen and threads, which the fallback fills from the client's thread.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<platform::RichMiss, std::string>> seen;
  std::vector<std::string> threads;
  bool wait_for(std::size_t n) {
    return testbus::eventually(m, cv, [&] { return seen.size() >= n; });
  }
};

// The fallback captures n and misses by reference, so both must outlive every banner this builds.
// It records the miss and then shows a plain banner in its place.
Banner rich_banner(platform::Notifications& n, Misses& misses, std::string title) {
  Banner b;
  b.title = std::move(title);
  b.rich = true;
  b.category = "velsor.mail";
  b.extras = {{"d", R"({"account":"a1","threadId":"t1","act":"tok"})"}};
  // Copies b.title because the parameter title has already been moved into it.
  b.fallback = [&n, &misses, title = b.title](platform::RichMiss miss, const std::string& why) {
    {
      std::lock_guard l(misses.m);
      misses.seen.emplace_back(miss, why);
      misses.threads.push_back(core::thread_name());
      misses.cv.notify_all();
    }
    n.show(mail_banner(title + " (plain)", "t1"));
  };
  return b;
}

TEST(NotificationsRich, CategoryButtonsAndTheDelegateApartFromThePlainType) {
  PrivateBus bus;
  FakeServer server(bus, {"actions", "inline-reply"});
  server.own();
  Recorder plain, delegate;
  Misses misses;
  auto n = linux_adapters::make_notifications("Velsor Inbox");
  n->register_action_type("velsor.mail", mail_actions());
  // The category gives rich banners their own buttons, apart from the plain type's mail_actions.
  n->set_categories({{"velsor.mail", rich_actions()}});
  n->add_listener(plain.listener());
  n->set_delegate(delegate.listener());
  Banner rich = rich_banner(*n, misses, "Rich");
  guint32 rich_id = post(*n, server, rich);
  guint32 plain_id = post(*n, server, mail_banner("Plain", "t2"));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The rich banner carries the category's list: the reply field first and 14 entries in all,
  // while the plain banner keeps its type's buttons.
  EXPECT_EQ(calls[0].actions[0], "inline-reply");
  EXPECT_EQ(calls[0].actions.size(), 14u);
  EXPECT_EQ(calls[0].hints.at("x-kde-reply-placeholder-text"), "Reply");
  EXPECT_EQ(calls[1].actions, (std::vector<std::string>{"reply", "Reply", "archive", "Archive", "default", ""}));

  server.emit("NotificationReplied", g_variant_new("(us)", rich_id, "Thanks"));
  ASSERT_TRUE(delegate.wait_for(1));
  server.invoke(plain_id, "archive");
  ASSERT_TRUE(plain.wait_for(1));
  server.invoke(rich_id, "default");
  // Both of the rich banner's events reach the delegate only, and the plain banner's event reaches
  // the listener only.
  ASSERT_TRUE(delegate.wait_for(2));
  auto rich_seen = delegate.seen();
  EXPECT_EQ(rich_seen[0].action, "velsor.reply");
  EXPECT_EQ(rich_seen[0].reply_text, "Thanks");
  EXPECT_EQ(rich_seen[0].extras, rich.extras);
  EXPECT_EQ(rich_seen[1].action, "tap");
  ASSERT_EQ(plain.seen().size(), 1u);
  EXPECT_EQ(plain.seen()[0].action, "archive");
  std::lock_guard l(misses.m);
  // Nothing fell back, since the server took the rich banner.
  EXPECT_TRUE(misses.seen.empty());
}

TEST(NotificationsRich, WithoutActionsOrAServerTheFallbackPostsThePlainBanner) {
  {
    PrivateBus bus;
    FakeServer server(bus, {"body"});
    server.own();
    Misses misses;
    auto n = linux_adapters::make_notifications("Velsor Inbox");
    ASSERT_TRUE(n->show(rich_banner(*n, misses, "A")));
    ASSERT_TRUE(misses.wait_for(1));
    // The plain one is the only banner the server sees.
    EXPECT_EQ(summaries(server.wait_calls(1)), (std::vector<std::string>{"A (plain)"}));
    std::lock_guard l(misses.m);
    EXPECT_EQ(misses.seen[0].first, platform::RichMiss::no_actions);
    // This fallback runs on the thread named "notifications".
    EXPECT_EQ(misses.threads[0], "notifications");
  }
  {
    ErrorStream errors;
    PrivateBus bus;
    FakeServer server(bus, {"actions", "inline-reply"});
    // The server rejects Notify calls whose first action is the reply field, which the rich banner
    // has.
    server.refuse_rich = true;
    server.own();
    Misses misses;
    auto n = linux_adapters::make_notifications("Velsor Inbox");
    n->set_categories({{"velsor.mail", rich_actions()}});
    ASSERT_TRUE(n->show(rich_banner(*n, misses, "B")));
    ASSERT_TRUE(misses.wait_for(1));
    EXPECT_EQ(summaries(server.wait_calls(1)), (std::vector<std::string>{"B (plain)"}));
    std::lock_guard l(misses.m);
    EXPECT_EQ(misses.seen[0].first, platform::RichMiss::failed);
    // The reason passed to the fallback is the server's own error text.
    EXPECT_EQ(misses.seen[0].second, "too many buttons");
  }
  {
    ErrorStream errors;
    PrivateBus bus;  // nobody owns the name: nothing says it offers actions
    Misses misses;
    auto n = linux_adapters::make_notifications("Velsor Inbox");
    // The rich banner fails for lack of actions, and the plain banner shown by its fallback then
    // fails for lack of a server.
    ASSERT_TRUE(n->show(rich_banner(*n, misses, "C")));
    ASSERT_TRUE(misses.wait_for(1));
    // Only the plain banner's own failure is a line.
    EXPECT_EQ(errors.wait_lines("notification failed: ", 1).size(), 1u);
  }
}

}  // namespace

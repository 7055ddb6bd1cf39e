// The banner client against a notification server of the test's own on a private bus.
#include <gtest/gtest.h>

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

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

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

struct NotifyCall {
  std::string app_name;
  guint32 replaces_id = 0;
  std::string icon, summary, body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;
  gint32 expire = 0;
};

// A peer on the bus: a notification server once it owns the name, an impostor otherwise.
class FakeServer {
 public:
  FakeServer(const PrivateBus& bus, std::vector<std::string> caps) : caps_(std::move(caps)), conn_(bus.connect()) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    thread_.invoke([&] {
      registration_ = g_dbus_connection_register_object(conn_, kPath, info->interfaces[0], &vtable, this, nullptr,
                                                        nullptr);
    });
    g_dbus_node_info_unref(info);
  }
  ~FakeServer() {
    thread_.invoke([&] { g_dbus_connection_unregister_object(conn_, registration_); });
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  void own() { EXPECT_EQ(bus_call("RequestName", g_variant_new("(su)", kName, 4u)), 1u); }
  void release() { bus_call("ReleaseName", g_variant_new("(s)", kName)); }

  // Sends the signal to everyone, and returns once the bus has passed it on.
  void emit(const char* member, GVariant* params) {
    g_dbus_connection_emit_signal(conn_, nullptr, kPath, kName, member, params, nullptr);
    bus_call("GetId", nullptr);
  }
  void invoke(guint32 id, const char* key) { emit("ActionInvoked", g_variant_new("(us)", id, key)); }

  std::vector<NotifyCall> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  guint32 last_id() {
    std::lock_guard l(m_);
    return next_id_ - 1;
  }
  // A server that acts on a banner at once: the action's signal follows Notify's answer.
  void act_at_once(std::string key) {
    std::lock_guard l(m_);
    act_at_once_ = std::move(key);
  }

 private:
  guint32 bus_call(const char* method, GVariant* params) {
    GVariant* reply = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 answer = 0;
    if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) g_variant_get(reply, "(u)", &answer);
    if (reply) g_variant_unref(reply);
    return answer;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<FakeServer*>(user);
    std::string_view m(method);
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : self->caps_) g_variant_builder_add(&b, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
    } else if (m == "Notify") {
      NotifyCall call;
      const gchar *app, *icon, *summary, *body;
      GVariantIter* actions;
      GVariant* hints;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions,
                    &hints, &call.expire);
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
      guint32 id;
      std::string act;
      {
        std::lock_guard l(self->m_);
        self->calls_.push_back(std::move(call));
        id = self->next_id_++;
        act = self->act_at_once_;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
      if (!act.empty())
        g_dbus_connection_emit_signal(self->conn_, nullptr, kPath, kName, "ActionInvoked",
                                      g_variant_new("(us)", id, act.c_str()), nullptr);
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::vector<std::string> caps_;
  ContextThread thread_;
  GDBusConnection* conn_;
  guint registration_ = 0;
  std::mutex m_;
  std::vector<NotifyCall> calls_;
  guint32 next_id_ = 1;
  std::string act_at_once_;
};

// What the listener saw, and on which thread.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<BannerEvent> events;
  std::vector<std::string> threads;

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

std::vector<BannerAction> mail_actions() {
  return {{.id = "reply", .title = "Reply", .foreground = true}, {.id = "archive", .title = "Archive"}};
}

// The six-action kind of type, with its text field first.
std::vector<BannerAction> rich_actions() {
  return {{.id = "velsor.reply", .title = "Quick Reply", .text_input = true, .text_button = "Send",
           .text_placeholder = "Reply"},
          {.id = "velsor.replyopen", .title = "Reply", .foreground = true},
          {.id = "velsor.forward", .title = "Forward", .foreground = true},
          {.id = "velsor.archive", .title = "Mark Done"},
          {.id = "velsor.remind", .title = "Remind Me", .foreground = true},
          {.id = "velsor.trash", .title = "Trash", .destructive = true}};
}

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
  NotificationsTest() : server(bus, {"actions", "body"}) { server.own(); }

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

  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].app_name, "Velsor Inbox");
  EXPECT_EQ(calls[0].replaces_id, 0u);
  EXPECT_EQ(calls[0].icon, "");
  EXPECT_EQ(calls[0].summary, "Ada Lovelace");
  EXPECT_EQ(calls[0].body, "Lunch?");
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"reply", "Reply", "archive", "Archive", "default", ""}));
  EXPECT_EQ(calls[0].hints, (std::map<std::string, std::string>{{"desktop-entry", "example.velsor.inbox"}}));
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
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Ada");
    EXPECT_EQ(calls[0].body, c.body);
    EXPECT_EQ(calls[0].actions, c.actions);
    EXPECT_EQ(calls[0].hints, c.hints);
    EXPECT_EQ(n->supports_inline_reply(), c.inline_reply);
  }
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
  ASSERT_TRUE(n->show(b));
  guint32 id = server.last_id();

  server.invoke(id, "velsor.archive");
  ASSERT_TRUE(recorder.wait_for(1));
  server.invoke(id, "default");
  ASSERT_TRUE(recorder.wait_for(2));
  server.emit("NotificationReplied", g_variant_new("(us)", id, "On my way"));
  ASSERT_TRUE(recorder.wait_for(3));

  auto seen = recorder.seen();
  EXPECT_EQ(seen[0].action, "velsor.archive");
  EXPECT_EQ(seen[0].extras, b.extras);
  EXPECT_FALSE(seen[0].reply_text);
  EXPECT_EQ(seen[1].action, "tap");
  EXPECT_EQ(seen[1].extras, b.extras);
  EXPECT_EQ(seen[2].action, "velsor.reply");
  EXPECT_EQ(seen[2].reply_text, "On my way");
  EXPECT_EQ(seen[2].extras, b.extras);
  std::lock_guard l(recorder.m);
  for (const auto& t : recorder.threads) EXPECT_EQ(t, "banner-action");
}

TEST_F(NotificationsTest, SignalsFromOthersOrAboutOtherBannersAreIgnored) {
  auto n = client();
  ASSERT_TRUE(n->show(mail_banner("Ada", "t1")));
  guint32 id = server.last_id();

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
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].action, "reply");
}

TEST_F(NotificationsTest, AnActionRightAfterTheAnswerIsNotLost) {
  // Each click leaves the server right behind its answer: the client must know the banner by
  // the time it reads the click.
  server.act_at_once("default");
  auto n = client();
  constexpr int BANNERS = 20;
  for (int i = 0; i < BANNERS; ++i) ASSERT_TRUE(n->show(mail_banner("Ada", "t" + std::to_string(i))));
  ASSERT_TRUE(recorder.wait_for(BANNERS));
  n.reset();
  auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), std::size_t(BANNERS));
  for (int i = 0; i < BANNERS; ++i) EXPECT_EQ(seen[i].action, "tap");
}

TEST_F(NotificationsTest, ClosedBannersAreForgottenAndOnlyTheNewest500Kept) {
  auto n = client();
  ASSERT_TRUE(n->show(mail_banner("A", "a")));
  guint32 a = server.last_id();
  ASSERT_TRUE(n->show(mail_banner("B", "b")));
  guint32 b = server.last_id();
  for (int i = 0; i < 499; ++i) ASSERT_TRUE(n->show(mail_banner("filler", "f")));
  // 501 posted: A is the oldest and has fallen out; B is still kept.
  server.emit("NotificationClosed", g_variant_new("(uu)", b, 2u));
  server.invoke(a, "default");
  server.invoke(b, "default");
  ASSERT_TRUE(n->show(mail_banner("C", "c")));
  guint32 c = server.last_id();
  server.invoke(c, "default");
  ASSERT_TRUE(recorder.wait_for(1));
  n.reset();

  auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].action, "tap");
  EXPECT_EQ(seen[0].extras["threadId"], "c");
}

TEST_F(NotificationsTest, ANewOwnerOfTheNameStartsAfresh) {
  auto n = client();
  ASSERT_TRUE(n->show(mail_banner("A", "a")));
  guint32 a = server.last_id();

  server.release();
  FakeServer successor(bus, {"actions"});
  successor.own();
  server.invoke(a, "default");     // the old server no longer speaks for the name
  successor.invoke(a, "default");  // nor does its id mean anything to the new one
  ASSERT_TRUE(n->show(mail_banner("B", "b")));
  guint32 b = successor.last_id();
  ASSERT_EQ(b, a);  // the successor counts from 1 again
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
  ASSERT_TRUE(n->show(mail_banner("A", "a")));
  guint32 id = server.last_id();
  server.invoke(id, "archive");
  server.invoke(id, "reply");
  EXPECT_TRUE(testbus::eventually(m, cv, [&] { return seen.size() == 2; }));
  {
    std::lock_guard l(m);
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
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!n->show(mail_banner("A", "a"))) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.calls().size(), 100u);
}

TEST(NotificationsFailure, ShowFailsWithATextWhenNoServerAnswers) {
  {
    PrivateBus bus;  // a bus, but nobody owns the name
    auto n = linux_adapters::make_notifications("Velsor Inbox");
    auto shown = n->show(mail_banner("A", "a"));
    ASSERT_FALSE(shown);
    EXPECT_FALSE(shown.error().empty());
    EXPECT_FALSE(n->supports_inline_reply());
  }
  {
    PrivateBus bus;
    bus.stop();  // no bus at all
    auto n = linux_adapters::make_notifications("Velsor Inbox");
    auto shown = n->show(mail_banner("A", "a"));
    ASSERT_FALSE(shown);
    EXPECT_FALSE(shown.error().empty());
  }
}

TEST(NotificationsFailure, AServerThatComesLaterIsUsed) {
  PrivateBus bus;
  auto n = linux_adapters::make_notifications("Velsor Inbox");
  ASSERT_FALSE(n->show(mail_banner("A", "a")));
  FakeServer server(bus, {"actions"});
  server.own();
  EXPECT_TRUE(n->show(mail_banner("A", "a")));
  EXPECT_EQ(server.calls().size(), 1u);
}

}  // namespace

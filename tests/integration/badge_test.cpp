// The launcher badge as a dock on a private bus sees it.
#include <gtest/gtest.h>

#include "integration/private_bus.h"
#include "platform/linux/adapters.h"
#include "platform/linux/glib_ptr.h"

namespace {

using linux_adapters::GObjectPtr;

struct Update {
  std::string sender;
  std::string sender_path;
  std::string uri;
  std::optional<gint64> count;
  std::optional<bool> visible;
};

// Listens for LauncherEntry updates the way a dock does.
class Dock {
 public:
  explicit Dock(const testbus::PrivateBus& bus) : conn_(bus.connect()) {
    thread_.invoke([&] {
      subscription_ = g_dbus_connection_signal_subscribe(conn_, nullptr, "com.canonical.Unity.LauncherEntry",
                                                         "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         on_update, this, nullptr);
    });
  }
  ~Dock() {
    thread_.invoke([&] { g_dbus_connection_signal_unsubscribe(conn_, subscription_); });
    g_object_unref(conn_);
  }
  std::vector<Update> wait_for(std::size_t n) {
    EXPECT_TRUE(testbus::eventually(m_, cv_, [&] { return updates_.size() >= n; }));
    std::lock_guard l(m_);
    return updates_;
  }

 private:
  static void on_update(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                        GVariant* params, gpointer user) {
    auto* self = static_cast<Dock*>(user);
    Update u;
    u.sender = sender ? sender : "";
    u.sender_path = path;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv})"))) {
      const gchar* uri;
      GVariant* props;
      g_variant_get(params, "(&s@a{sv})", &uri, &props);
      u.uri = uri;
      gint64 count;
      gboolean visible;
      if (g_variant_lookup(props, "count", "x", &count)) u.count = count;
      if (g_variant_lookup(props, "count-visible", "b", &visible)) u.visible = visible;
      g_variant_unref(props);
    }
    std::lock_guard l(self->m_);
    self->updates_.push_back(u);
    self->cv_.notify_all();
  }

  GDBusConnection* conn_;
  testbus::ContextThread thread_;
  guint subscription_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Update> updates_;
};

// The badge speaks on the connection the application lends it and makes none of its own: the
// updates come from the application's name on the bus, and they still go while the session
// bus's address leads nowhere.
TEST(Badge, TheDockSeesTheCountAndItsRemovalFromTheApplicationsConnection) {
  testbus::PrivateBus bus;
  Dock dock(bus);
  GObjectPtr<GDBusConnection> own(bus.connect());
  const std::string own_name = g_dbus_connection_get_unique_name(own.get());
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // restored by `bus`

  std::size_t expected = 0;
  for (std::string id : {"example.velsor.inbox", "example.velsor.inbox.desktop"}) {
    bool registered = false;  // the application has no connection before it registers
    auto badge = linux_adapters::make_badge(id, [&]() -> GDBusConnection* { return registered ? own.get() : nullptr; });
    badge->set_count(3);  // nowhere to go: not sent, and not kept for later
    registered = true;
    badge->set_count(7);
    badge->set_count(std::nullopt);
    badge->set_count(std::int64_t{1} << 40);
    expected += 3;
    ASSERT_EQ(dock.wait_for(expected).size(), expected);
  }
  auto updates = dock.wait_for(6);
  ASSERT_EQ(updates.size(), 6u);
  for (std::size_t i = 0; i < updates.size(); i += 3) {
    for (std::size_t j = i; j < i + 3; ++j) {
      EXPECT_EQ(updates[j].sender, own_name);
      EXPECT_EQ(updates[j].uri, "application://example.velsor.inbox.desktop");
      EXPECT_EQ(updates[j].sender_path, "/example/velsor/inbox/launcher");
    }
    EXPECT_EQ(updates[i].count, 7);
    EXPECT_EQ(updates[i].visible, true);
    EXPECT_EQ(updates[i + 1].visible, false);
    EXPECT_EQ(updates[i + 2].count, std::int64_t{1} << 40);
    EXPECT_EQ(updates[i + 2].visible, true);
  }
}

}  // namespace

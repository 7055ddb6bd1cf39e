// The launcher badge: the com.canonical.Unity.LauncherEntry "Update" signal, which docks and
// panels read for the application's .desktop entry. It goes out on the application's own
// connection to the session bus, made when the application registered its name: the badge
// makes none of its own, so no count ever waits for a bus that is slow to answer.
#include <gio/gio.h>

#include <functional>
#include <mutex>

#include "platform/linux/adapters.h"
#include "platform/linux/glib_ptr.h"

namespace linux_adapters {
namespace {

constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";

// "/example/velsor/inbox/launcher" for "example.velsor.inbox(.desktop)".
std::string object_path_for(std::string_view id) {
  std::string path;
  std::string element;
  auto flush = [&] {
    path += "/" + (element.empty() ? std::string("_") : element);
    element.clear();
  };
  for (char c : id) {
    if (c == '.') {
      flush();
    } else {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      element += ok ? c : '_';
    }
  }
  flush();
  return path + "/launcher";
}

class UnityBadge : public platform::Badge {
 public:
  UnityBadge(std::string desktop_id, std::function<GDBusConnection*()> bus) : bus_(std::move(bus)) {
    if (desktop_id.ends_with(".desktop")) desktop_id.resize(desktop_id.size() - 8);
    uri_ = "application://" + desktop_id + ".desktop";
    path_ = object_path_for(desktop_id);
  }

  void set_count(std::optional<std::int64_t> count) override {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    GVariantPtr params(g_variant_ref_sink(g_variant_new("(sa{sv})", uri_.c_str(), &props)));
    // Held while emitting, so that two updates leave in the order they were made.
    std::lock_guard l(m_);
    if (!conn_ && bus_) {
      if (GDBusConnection* c = bus_()) conn_.reset(G_DBUS_CONNECTION(g_object_ref(c)));
    }
    // Queued on the connection, never waited for; a badge that cannot be shown is not worth
    // a message.
    if (conn_)
      g_dbus_connection_emit_signal(conn_.get(), nullptr, path_.c_str(), kInterface, "Update",
                                    params.get(), nullptr);
  }

 private:
  const std::function<GDBusConnection*()> bus_;
  std::mutex m_;
  GObjectPtr<GDBusConnection> conn_;  // under m_
  std::string uri_;
  std::string path_;
};

}  // namespace

std::unique_ptr<platform::Badge> make_badge(std::string desktop_id,
                                            std::function<GDBusConnection*()> bus) {
  return std::make_unique<UnityBadge>(std::move(desktop_id), std::move(bus));
}

}  // namespace linux_adapters

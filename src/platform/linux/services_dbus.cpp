// The hand-over from other programs: ComposeEmail on the application's own bus name and
// object path. Any program of the user's session may call it; it only offers files and text
// to the composer, and nothing leaves without the user.
#include <gio/gio.h>

#include <cctype>

#include "platform/linux/glib_ptr.h"
#include "platform/linux/services.h"
#include "platform/linux/shell_ui.h"

namespace linux_adapters {
namespace {

std::string introspection(const std::string& interface) {
  return "<node><interface name='" + interface +
         "'><method name='ComposeEmail'><arg type='as' name='files' direction='in'/>"
         "<arg type='s' name='text' direction='in'/></method></interface></node>";
}

struct Provider {
  platform::HandOverHandler handler;
};

void method_call_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer data) {
  guarded([&] {
    if (g_strcmp0(method, "ComposeEmail") != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
      return;
    }
    // Viewed where the message holds them: a caller may send a million URIs or the bus's
    // largest text, and only what the hand-over reads of them is touched.
    GVariantPtr files(g_variant_get_child_value(parameters, 0));
    GVariantPtr text(g_variant_get_child_value(parameters, 1));
    gsize text_length = 0;
    const gchar* text_chars = g_variant_get_string(text.get(), &text_length);
    platform::HandOver hand_over{
        g_variant_n_children(files.get()),
        [list = files.get()](std::size_t i) {
          // The child's own bytes, which the list keeps (g_variant_get_child with "&s" would
          // flatten the whole list first).
          GVariantPtr uri(g_variant_get_child_value(list, i));
          gsize length = 0;
          const gchar* chars = g_variant_get_string(uri.get(), &length);
          return std::string_view(chars, length);
        },
        std::string_view(text_chars ? text_chars : "", text_chars ? text_length : 0)};
    // Answered once the hand-over is taken or refused, which the handler decides at once: the
    // caller never waits for its files or the window, and learns why a refused one was.
    auto* provider = static_cast<Provider*>(data);
    std::expected<void, std::string> taken;
    if (provider->handler) taken = provider->handler(std::move(hand_over));
    if (taken)
      g_dbus_method_invocation_return_value(invocation, nullptr);
    else
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                    G_DBUS_ERROR_LIMITS_EXCEEDED,
                                                    taken.error().c_str());
  });
}

}  // namespace

std::expected<void, std::string> export_hand_over(GDBusConnection* bus, const std::string& path,
                                                  const std::string& interface,
                                                  platform::HandOverHandler handler) {
  GErrorPtr error;
  std::string xml = introspection(interface);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), out(error));
  if (!info) return std::unexpected(std::string(error->message));
  static const GDBusInterfaceVTable vtable = {method_call_cb, nullptr, nullptr, {}};
  // Both live until the process ends.
  auto* provider = new Provider{std::move(handler)};
  guint id = g_dbus_connection_register_object(bus, path.c_str(), info->interfaces[0], &vtable,
                                               provider, nullptr, out(error));
  if (!id) {
    delete provider;
    g_dbus_node_info_unref(info);
    return std::unexpected(std::string(error->message));
  }
  return {};
}

std::expected<void, std::string> export_services(GApplication* app,
                                                 platform::HandOverHandler handler) {
  GDBusConnection* bus = app ? g_application_get_dbus_connection(app) : nullptr;
  const gchar* path = app ? g_application_get_dbus_object_path(app) : nullptr;
  if (!bus || !path) return std::unexpected("the application has no session bus");
  return export_hand_over(bus, path,
                          std::string(g_application_get_application_id(app)) +
                              SERVICES_INTERFACE_SUFFIX,
                          std::move(handler));
}

std::vector<std::string> file_uri_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 5 && g_ascii_strncasecmp(a.c_str(), "file:", 5) == 0) out.push_back(a);
  }
  return out;
}

}  // namespace linux_adapters

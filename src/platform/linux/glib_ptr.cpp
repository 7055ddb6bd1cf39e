#include "platform/linux/glib_ptr.h"

namespace linux_adapters {

void SignalHandlers::connect(gpointer instance, const char* signal, GCallback handler,
                             gpointer data) {
  auto& h = handlers_.emplace_back();
  // A weak reference, so that an instance finalized (or disposed) first is seen as gone.
  g_weak_ref_init(&h.instance, instance);
  h.id = g_signal_connect(instance, signal, handler, data);
}

void SignalHandlers::disconnect_all() {
  for (auto& h : handlers_) {
    if (auto* instance = static_cast<GObject*>(g_weak_ref_get(&h.instance))) {
      // Disconnected elsewhere meanwhile (by its data, say): nothing is left to undo.
      if (g_signal_handler_is_connected(instance, h.id)) g_signal_handler_disconnect(instance, h.id);
      g_object_unref(instance);
    }
    g_weak_ref_clear(&h.instance);
  }
  handlers_.clear();
}

}  // namespace linux_adapters

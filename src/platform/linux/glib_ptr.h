#pragma once
// Owning holders for what GLib, GObject and WebKit hand us, so that each reference is given
// back once on every path; and the signal handlers an object of ours connected, disconnected
// when it goes.
#include <list>
#include <memory>

#include <glib-object.h>
#include <webkit2/webkit2.h>

namespace linux_adapters {

template <auto Free>
struct GFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GFree<g_object_unref>>;
using GCharPtr = std::unique_ptr<gchar, GFree<g_free>>;
using GStrvPtr = std::unique_ptr<gchar*, GFree<g_strfreev>>;
using GErrorPtr = std::unique_ptr<GError, GFree<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, GFree<g_bytes_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, GFree<g_variant_unref>>;
using GVariantIterPtr = std::unique_ptr<GVariantIter, GFree<g_variant_iter_free>>;
using GPtrArrayPtr = std::unique_ptr<GPtrArray, GFree<g_ptr_array_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, GFree<g_main_context_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, GFree<webkit_user_script_unref>>;
using ScriptReplyPtr =
    std::unique_ptr<WebKitScriptMessageReply, GFree<webkit_script_message_reply_unref>>;

// For an out-parameter of GLib's (GError**, gchar**): `call(..., out(holder))` leaves what
// the call wrote in `holder` once the full expression ends.
template <class Holder>
class OutPtr {
 public:
  explicit OutPtr(Holder& holder) : holder_(holder) {}
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  ~OutPtr() { holder_.reset(raw_); }
  operator typename Holder::pointer*() { return &raw_; }

 private:
  Holder& holder_;
  typename Holder::pointer raw_ = nullptr;
};

template <class Holder>
OutPtr<Holder> out(Holder& holder) {
  return OutPtr<Holder>(holder);
}

// The handlers that an object of ours connected to GObjects it does not own. They are
// disconnected when the holder goes (or on disconnect_all), so that no signal reaches the
// object afterwards. An instance that went first (a widget destroyed by GTK) took its handlers
// with it: those are passed over, since a disconnect there would touch a dead instance.
class SignalHandlers {
 public:
  SignalHandlers() = default;
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;
  ~SignalHandlers() { disconnect_all(); }

  void connect(gpointer instance, const char* signal, GCallback handler, gpointer data);
  void disconnect_all();

 private:
  struct Handler {
    GWeakRef instance;
    gulong id = 0;
  };
  // A list: GLib keeps the address of each weak reference.
  std::list<Handler> handlers_;
};

}  // namespace linux_adapters

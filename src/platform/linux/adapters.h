#pragma once
// Factories of the Linux adapters that the framework holds. Each is self-contained.
#include <functional>
#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/badge.h"
#include "platform/http.h"
#include "platform/notifications.h"

// As GIO declares it; the header needs no more of GIO than the name.
typedef struct _GDBusConnection GDBusConnection;

namespace linux_adapters {

// libcurl, one easy handle per request, the built-in roots (plus the test root in test builds).
std::unique_ptr<platform::HttpTransport> make_http_transport();
// org.freedesktop.Notifications over GDBus on the session bus. Made with connect_now false,
// the client starts its thread and its connection at connect() or at its first banner.
class NotificationsClient : public platform::Notifications {
 public:
  virtual void connect() = 0;
};
std::unique_ptr<NotificationsClient> make_notifications(std::string app_name, bool connect_now = true);
// com.canonical.Unity.LauncherEntry for application://<desktop_id>, sent on the connection
// that `bus` lends (the application's own, once it has one; until then nothing is sent). The
// badge never connects to the bus itself.
std::unique_ptr<platform::Badge> make_badge(std::string desktop_id,
                                            std::function<GDBusConnection*()> bus);
// The session's sound server through the PulseAudio client library; no server is started.
std::unique_ptr<platform::AudioServer> make_audio_server();

}  // namespace linux_adapters

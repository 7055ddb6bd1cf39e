#pragma once
// Factories of the Linux adapters that the framework holds. Each is self-contained.
#include <memory>
#include <string>

#include "platform/badge.h"
#include "platform/http.h"
#include "platform/notifications.h"

namespace linux_adapters {

// libcurl, one easy handle per request, the built-in roots (plus the test root in test builds).
std::unique_ptr<platform::HttpTransport> make_http_transport();
// org.freedesktop.Notifications over GDBus on the session bus.
std::unique_ptr<platform::Notifications> make_notifications(std::string app_name);
// com.canonical.Unity.LauncherEntry for application://<desktop_id>.
std::unique_ptr<platform::Badge> make_badge(std::string desktop_id);

}  // namespace linux_adapters

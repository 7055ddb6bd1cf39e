#pragma once
// The one WebKit context of the application: its website data in the XDG folders (the user's
// alone), the downloads into the user's download folder, the application's own pages under
// their scheme, and the test root of test builds.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <webkit2/webkit2.h>

#include "platform/framework.h"

namespace linux_adapters {

class WebContext {
 public:
  // Reads the identifier, the application's own pages and where they are served from `config`.
  explicit WebContext(const platform::AppConfig& config);
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  WebKitWebContext* get() const { return context_; }
  WebKitCookieManager* cookies() const;

  // Test builds: `certificate`, presented for `failing_uri`, chains to the test root for that
  // host. Then it is accepted for every host name it is valid for, and the answer is true.
  // Normal builds answer false and change nothing.
  bool trust_test_certificate(const char* failing_uri, GTlsCertificate* certificate);

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);

  WebKitWebContext* context_ = nullptr;
  WebKitWebsiteDataManager* data_ = nullptr;
  std::string asset_host_;
  std::function<std::optional<std::string_view>(std::string_view path)> assets_;
  GTlsCertificate* test_root_ = nullptr;
  std::set<std::pair<std::string, std::string>> trusted_;  // (host, certificate PEM)
};

// The MIME type served for an asset path.
std::string asset_mime_type(std::string_view path);

}  // namespace linux_adapters

/*
 * Decides whether the main web view may load a URL, and hands denied web and mail links to the
 * system opener.
 */
#include "shell/navigation.h"

#include <algorithm>
#include <array>

#include "manifest/manifest.h"

namespace shell {

bool allow_navigation(core::App& app, const std::string& url,
                      const std::optional<core::Origin>& start_origin) {
  auto parsed = core::parse_url(url);
  // A URL that does not parse is denied and is not handed on.
  if (!parsed) return false;
  const std::string& scheme = parsed->scheme;
  // These schemes are allowed without any origin check.
  if (scheme == "blob" || scheme == "data" || scheme == "about" ||
      scheme == manifest::ASSET_SCHEME)
    return true;
  auto origin = core::origin_of(*parsed);
  // Same origin as the page the view started at.
  if (start_origin && origin && *origin == *start_origin) return true;
  if (origin) {
    const auto& m = manifest::of(app);
    std::string serialized = origin->serialize();
    if (serialized == m.service_origin || serialized == m.www_origin) return true;
    if (std::find(m.outside_origins.begin(), m.outside_origins.end(), serialized) !=
        m.outside_origins.end())
      return true;
  }
  // Only these three schemes are opened outside; a denied URL with any other scheme is dropped.
  // The navigation stays denied even after the link is opened.
  if (scheme == "mailto" || scheme == "https" || scheme == "http") {
    (void)app.fw().opener().open(url);  // a failure to open changes nothing here
  }
  return false;
}

}  // namespace shell

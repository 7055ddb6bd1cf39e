/*
 * Sets up one WebKit web context. Website data and a persistent SQLite cookie jar go into private
 * per-application XDG data and cache folders, or into an ephemeral session when there is no data
 * folder. Downloads go into a download folder under a plain name that is not yet taken, and the
 * application's own URI scheme is answered from the configured asset lookup. In test builds a PEM
 * root is loaded, and certificates that verify against it are accepted once per (host, PEM) pair
 * recorded in trusted_. The constructor connects every handler, and the scheme handler receives
 * this with no destroy notify, so the WebContext must outlive the scheme's requests.
 */
#include "platform/linux/web_context.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "build_config.h"
#include "core/download.h"
#include "core/url.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/services.h"

namespace linux_adapters {
namespace {

// An empty result means "no folder", which the constructor turns into an ephemeral session.
// Otherwise app_id is appended to the base, e.g. base /home/u/.local/share and app_id "x" give
// /home/u/.local/share/x.
std::string dir_for(const char* var, const char* fallback, const std::string& app_id) {
  auto base = xdg_dir(var, fallback);
  return base ? (*base / app_id).string() : std::string();
}

void answer_not_found(WebKitURISchemeRequest* request) {
  // The body is a static constant, so the memory stream gets no free function (nullptr).
  static constexpr std::string_view body = "Not Found";
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(body.data(), body.size(), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), body.size()));
  webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The host names and addresses a certificate names (subjectAltName).
std::vector<std::string> names_of(GTlsCertificate* certificate) {
  std::vector<std::string> names;
  GPtrArrayPtr dns, ips;
  g_object_get(certificate, "dns-names", static_cast<GPtrArray**>(out(dns)), "ip-addresses",
               static_cast<GPtrArray**>(out(ips)), nullptr);
  if (dns) {
    for (guint i = 0; i < dns->len; ++i) {
      gsize n = 0;
      auto* data = static_cast<const char*>(
          g_bytes_get_data(static_cast<GBytes*>(g_ptr_array_index(dns.get(), i)), &n));
      // DNS names arrive as GBytes that carry a length and need not end in a nul, so each string
      // is built from the pointer and the size. An entry with no data is skipped.
      if (data) names.emplace_back(data, n);
    }
  }
  if (ips) {
    for (guint i = 0; i < ips->len; ++i) {
      GCharPtr text(
          g_inet_address_to_string(static_cast<GInetAddress*>(g_ptr_array_index(ips.get(), i))));
      names.emplace_back(text.get());
    }
  }
  return names;
}

bool chains_to(GTlsCertificate* certificate, GTlsCertificate* root, const std::string& host,
               guint16 port) {
  GObjectPtr<GSocketConnectable> identity(g_network_address_new(host.c_str(), port));
  // True only when verification against root as the anchor reports no flags at all for this host
  // and port.
  return g_tls_certificate_verify(certificate, identity.get(), root) == 0;
}

// WebKit's own choice would be the home folder when the desktop names no download folder, and
// the server's name as it is.
gboolean download_decide_destination_cb(WebKitDownload* download, gchar* suggested, gpointer) {
  return guarded([&]() -> gboolean {
    auto cancel = [&](const std::string& why) {
      std::fprintf(stderr, "a download was cancelled: %s\n", why.c_str());
      webkit_download_cancel(download);
      return TRUE;
    };
    auto folder = core::download_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD),
                                        g_get_home_dir());
    // Returning TRUE after the cancel still stops other decide-destination handlers from choosing
    // a destination.
    if (!folder) return cancel("no download folder");
    std::error_code ec;
    // With an error_code this call does not throw, and a folder that already exists is not an
    // error.
    std::filesystem::create_directories(*folder, ec);
    if (ec) return cancel(ec.message());
    // The predicate answers "taken" for a candidate, and unused_file_name keeps trying names until
    // it finds one that is not taken.
    auto name = core::unused_file_name(
        core::plain_file_name(suggested ? suggested : ""), [&](const std::string& candidate) {
          // A link counts, a dangling one too: writing through it would leave the folder.
          auto type = std::filesystem::symlink_status(*folder / candidate, ec).type();
          return type != std::filesystem::file_type::not_found &&
                 type != std::filesystem::file_type::none;
        });
    GErrorPtr error;
    GCharPtr uri(g_filename_to_uri((*folder / name).c_str(), nullptr, out(error)));
    // The error text is used when there is one; otherwise a fixed reason is logged.
    if (!uri) return cancel(error ? error->message : "no file address");
    webkit_download_set_destination(download, uri.get());
    return TRUE;
  });
}

void context_download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer) {
  guarded([&] {
    // Not even a file that appears after the name was chosen is replaced: the download fails.
    webkit_download_set_allow_overwrite(download, FALSE);
    // No object of ours stands behind the handler: nothing to disconnect when it goes.
    g_signal_connect(download, "decide-destination", G_CALLBACK(download_decide_destination_cb),
                     nullptr);
  });
}

}  // namespace

// Only the text after the last dot counts, compared case-sensitively. For example "app/main.js"
// gives text/javascript, while "README" and "x.HTML" fall through to application/octet-stream.
std::string asset_mime_type(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

WebContext::WebContext(const platform::AppConfig& config)
    : asset_host_(config.asset_host), assets_(config.asset) {
  std::string data_dir = dir_for("XDG_DATA_HOME", ".local/share", config.app_id);
  std::string cache_dir = dir_for("XDG_CACHE_HOME", ".cache", config.app_id);
  // The cookie database and the pages' storage are the user's alone; WebKit would make
  // these folders with the default mode.
  for (const auto& dir : {data_dir, cache_dir})
    if (!dir.empty()) make_private_or_say(dir);
  // A cache folder that could not be found is passed as nullptr, leaving its location to WebKit.
  data_ = data_dir.empty()
              ? webkit_website_data_manager_new_ephemeral()
              : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                "base-cache-directory",
                                                cache_dir.empty() ? nullptr : cache_dir.c_str(),
                                                nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_);
  if (!data_dir.empty()) {
    // The service's session outlives a restart, as it does in a browser.
    std::string jar = data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_),
                                                 jar.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }

  // No user data is passed: the download handlers use nothing of this object.
  g_signal_connect(context_, "download-started", G_CALLBACK(context_download_started_cb), nullptr);

  webkit_web_context_register_uri_scheme(context_, config.asset_scheme.c_str(),
                                         &WebContext::serve_asset, this, nullptr);
  // WebKit's security manager then treats pages of the own scheme as secure.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_), config.asset_scheme.c_str());

  if constexpr (build_config::test_build) {
    std::string pem(build_config::test_trust_pem);
    GErrorPtr error;
    // A length of -1 means the PEM is read up to its nul. On failure test_root_ stays null, and
    // trust_test_certificate then refuses every certificate.
    test_root_ = g_tls_certificate_new_from_pem(pem.c_str(), -1, out(error));
    if (!test_root_)
      std::fprintf(stderr, "the test root does not load: %s\n", error ? error->message : "?");
  }
}

WebKitCookieManager* WebContext::cookies() const {
  return webkit_website_data_manager_get_cookie_manager(data_);
}

void WebContext::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  guarded([&] { static_cast<WebContext*>(self)->serve(request); });
}

void WebContext::serve(WebKitURISchemeRequest* request) {
  auto url = core::parse_url(webkit_uri_scheme_request_get_uri(request));
  // A URL that fails to parse, has no authority, names another host, or arrives when no asset
  // lookup is set gets a 404 before any lookup is made.
  if (!url || !url->has_authority || url->host != asset_host_ || !assets_) {
    answer_not_found(request);
    return;
  }
  auto content = assets_(url->path);
  if (!content) {
    answer_not_found(request);
    return;
  }
  // The assets are compiled in and live as long as the process.
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(content->data(), content->size(), nullptr));
  // The length is given up front, and the MIME type comes from the path's extension.
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(content->size()),
                                   asset_mime_type(url->path).c_str());
}

bool WebContext::trust_test_certificate(const char* failing_uri, GTlsCertificate* certificate) {
  if constexpr (!build_config::test_build) {
    return false;
  } else {
    if (!test_root_ || !certificate || !failing_uri) return false;
    auto url = core::parse_url(failing_uri);
    if (!url || url->scheme != "https" || url->host.empty()) return false;
    // The port defaults to 443 when the URL names none. The same port is then used for every other
    // name the certificate carries.
    guint16 port = url->port.value_or(443);
    if (!chains_to(certificate, test_root_, url->host, port)) return false;

    GCharPtr pem;
    g_object_get(certificate, "certificate-pem", static_cast<gchar**>(out(pem)), nullptr);
    // The PEM text is what tells two certificates apart in trusted_. If it cannot be read, the key
    // is empty.
    std::string key = pem ? pem.get() : "";
    // Seen and accepted before, yet failing again: something else is wrong; no reload loop.
    if (!trusted_.insert({url->host, key}).second) return false;

    webkit_web_context_allow_tls_certificate_for_host(context_, certificate, url->host.c_str());
    // Frames of the other names the test certificate serves have no failure signal of
    // their own, so they are accepted now.
    for (const auto& name : names_of(certificate)) {
      // The failing host was allowed just above, and a name the certificate does not verify for
      // against the test root is skipped.
      if (name == url->host || !chains_to(certificate, test_root_, name, port)) continue;
      if (trusted_.insert({name, key}).second)
        webkit_web_context_allow_tls_certificate_for_host(context_, certificate, name.c_str());
    }
    // The TLS-error handler reloads failing_uri on true. The check at insert keeps a repeated
    // failure from reloading again.
    return true;
  }
}

}  // namespace linux_adapters

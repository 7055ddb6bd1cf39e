// The HTTP transport on libcurl: one easy handle and one connection per request, our own
// root list, our own proxy choice, and the body bound counted after decoding.
//
// libcurl is opened by the first request rather than linked (see late_library.h): with the
// libraries it needs in turn it would add a dozen to those loaded before the window's first
// frame, while the first request comes seconds after the window is up.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "build_config.h"
#include "core/crypto.h"
#include "core/late_library.h"
#include "platform/linux/adapters.h"
#include "platform/linux/http_curl.h"

namespace resources {
extern const std::string_view ca_certificates_crt;
}

namespace linux_adapters {
namespace {

namespace crypto = core::crypto;
using core::take;
using platform::Headers;
using platform::HttpRequest;
using platform::HttpResponse;

// The calls of libcurl that the transport makes, taken from the library once it is open.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
  // libssl's, which libcurl has loaded: the shared roots go into each TLS context through it.
  decltype(&::SSL_CTX_set1_cert_store) ssl_ctx_set1_cert_store;
};

std::expected<const Curl*, std::string> open_curl() {
  static Curl c;
  // The OpenSSL build of libcurl 4: its TLS contexts are OpenSSL's, which the roots are put in.
  auto opened = core::open_with_calls("libcurl.so.4", "the HTTP library", [](void* lib, std::string& missing) {
    take(lib, "curl_global_init", c.global_init, missing);
    take(lib, "curl_version_info", c.version_info, missing);
    take(lib, "curl_easy_init", c.easy_init, missing);
    take(lib, "curl_easy_setopt", c.easy_setopt, missing);
    take(lib, "curl_easy_perform", c.easy_perform, missing);
    take(lib, "curl_easy_getinfo", c.easy_getinfo, missing);
    take(lib, "curl_easy_strerror", c.easy_strerror, missing);
    take(lib, "curl_easy_cleanup", c.easy_cleanup, missing);
    take(lib, "curl_share_init", c.share_init, missing);
    take(lib, "curl_share_setopt", c.share_setopt, missing);
    take(lib, "curl_slist_append", c.slist_append, missing);
    take(lib, "curl_slist_free_all", c.slist_free_all, missing);
    take(lib, "curl_url", c.url, missing);
    take(lib, "curl_url_set", c.url_set, missing);
    take(lib, "curl_url_get", c.url_get, missing);
    take(lib, "curl_url_cleanup", c.url_cleanup, missing);
    take(lib, "curl_free", c.free, missing);
  });
  if (!opened) return std::unexpected(opened.error());
  const curl_version_info_data* info = c.version_info(CURLVERSION_NOW);
  if (!info || info->version_num < 0x075500)
    return std::unexpected("the HTTP library is older than 7.85");
  if (!info->ssl_version || std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos)
    return std::unexpected(std::string("the HTTP library does not use OpenSSL but ") +
                           (info->ssl_version ? info->ssl_version : "no TLS library"));
  auto ssl = core::open_with_calls("libssl.so.3", "the HTTP library's TLS", [](void* lib, std::string& missing) {
    take(lib, "SSL_CTX_set1_cert_store", c.ssl_ctx_set1_cert_store, missing);
  });
  if (!ssl) return std::unexpected(ssl.error());
  if (auto crypto = core::crypto::open(); !crypto) return std::unexpected(crypto.error());
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return std::unexpected("the HTTP library could not be set up");
  return &c;
}

// libcurl, opened and set up once per process; or why it cannot be used.
const std::expected<const Curl*, std::string>& curl() {
  static const auto opened = open_curl();
  return opened;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// libcurl's own URL reader, so that "usable" means what libcurl will accept.
std::optional<UrlParts> parse(std::string_view text) {
  if (!curl()) return std::nullopt;
  const Curl& c = **curl();
  std::unique_ptr<CURLU, decltype(c.url_cleanup)> u(c.url(), c.url_cleanup);
  if (!u) return std::nullopt;
  std::string s(text);
  if (c.url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* value = nullptr;
    if (c.url_get(u.get(), part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    *out = value;
    c.free(value);
  }
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), lower);
  return parts;
}

std::optional<std::string> nonempty_env(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The roots every request trusts: the bundle compiled in, plus the test root in test builds.
const std::string& trust_blob() {
  static const std::string blob = [] {
    std::string b(resources::ca_certificates_crt);
    if constexpr (build_config::test_build) {
      b += "\n";
      b += build_config::test_trust_pem;
    }
    return b;
  }();
  return blob;
}

std::atomic<int> store_builds{0};

// Parsing some 150 certificates costs far more CPU than a whole request on loopback, so the
// roots are read once per process into one store that every connection shares (OpenSSL
// locks a store itself while connections verify against it).
X509_STORE* trust_store() {
  static X509_STORE* const store = [] {
    X509_STORE* s = crypto::X509_STORE_new();
    if (!s) return s;
    std::unique_ptr<BIO, decltype(crypto::BIO_free)> bio(
        crypto::BIO_new_mem_buf(trust_blob().data(), static_cast<int>(trust_blob().size())),
        crypto::BIO_free);
    while (X509* cert = bio ? crypto::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
      crypto::X509_STORE_add_cert(s, cert);
      crypto::X509_free(cert);
    }
    // The end of the bundle shows as an error in the queue; it must not be blamed on a later
    // handshake of this thread.
    crypto::ERR_clear_error();
    ++store_builds;
    return s;
  }();
  return store;
}

// Each TLS context libcurl makes for a request verifies against the shared roots and nothing
// else: the store libcurl made for it (empty, since it was given no CA file or folder) is
// replaced before the handshake.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = trust_store();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  (*curl())->ssl_ctx_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// TLS sessions are kept across requests, so that a poll resumes the service's session in place
// of a full handshake. Requests run on several threads at once: libcurl takes our locks
// around the shared data.
class SessionShare {
 public:
  explicit SessionShare(const Curl& c) : share_(c.share_init()) {
    if (!share_) return;
    c.share_setopt(share_, CURLSHOPT_LOCKFUNC, &SessionShare::lock);
    c.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SessionShare::unlock);
    c.share_setopt(share_, CURLSHOPT_USERDATA, this);
    c.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  SessionShare(const SessionShare&) = delete;
  SessionShare& operator=(const SessionShare&) = delete;
  // Lives as long as the process: requests may still run on detached threads at exit.
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SessionShare*>(self)->mutex(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SessionShare*>(self)->mutex(data).unlock();
  }
  std::mutex& mutex(curl_lock_data data) {
    return locks_[static_cast<std::size_t>(data) < locks_.size() ? static_cast<std::size_t>(data) : 0];
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

SessionShare& session_share(const Curl& c) {
  static auto* share = new SessionShare(c);
  return *share;
}

// Header names are tokens; names and values never carry a line break (they would start a
// header of their own) or a NUL.
std::optional<std::string> header_fault(std::string_view name, std::string_view value) {
  auto bad_value = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty()) return "empty header name";
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ':' || c == ';')
      return "header name '" + std::string(name.substr(0, 64)) + "' is not a token";
  }
  if (std::any_of(value.begin(), value.end(), bad_value))
    return "header '" + std::string(name) + "' holds a line break or NUL";
  return std::nullopt;
}

struct Exchange {
  std::size_t max_body = 0;
  std::string body;
  bool too_long = false;
  Headers headers;
  bool head_done = false;  // the final answer's head has been read
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t len = size * count;
  // Counted on the decoded bytes, so a small compressed answer cannot grow past the bound.
  if (len > x.max_body - x.body.size()) {
    x.too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  x.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after a 1xx): only the final one counts.
    x.headers.clear();
    x.head_done = false;
  } else if (line.empty()) {
    x.head_done = true;
  } else if (!x.head_done) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      x.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

struct SlistDeleter {
  const Curl* c;
  void operator()(curl_slist* l) const { c->slist_free_all(l); }
};

class CurlTransport : public platform::HttpTransport {
 public:
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    for (const auto& [name, value] : request.headers)
      if (auto fault = header_fault(name, value)) return std::unexpected(*fault);
    if (std::any_of(request.user_agent.begin(), request.user_agent.end(),
                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
      return std::unexpected("user agent holds a line break or NUL");

    if (!curl()) return std::unexpected(curl().error());
    const Curl& c = **curl();
    std::unique_ptr<CURL, decltype(c.easy_cleanup)> handle(c.easy_init(), c.easy_cleanup);
    if (!handle) return std::unexpected("could not start an HTTP request");
    CURL* h = handle.get();

    std::array<char, CURL_ERROR_SIZE> error{};
    Exchange x;
    x.max_body = request.max_body;

    c.easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    c.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout.count())));
    // "" asks for every encoding libcurl can decode, gzip among them, and decodes the answer.
    c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    // Trust only the roots compiled in: no CA file or folder of the machine. The server's
    // roots come from the shared store; an HTTPS proxy, rare enough to pay for its own parse,
    // gets the same bundle as a blob, in case libcurl hands its context to no callback.
    curl_blob roots{const_cast<char*>(trust_blob().data()), trust_blob().size(), CURL_BLOB_NOCOPY};
    c.easy_setopt(h, CURLOPT_CAINFO, nullptr);
    c.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    c.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
    c.easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    c.easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    c.easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    if (CURLSH* share = session_share(c).get()) c.easy_setopt(h, CURLOPT_SHARE, share);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    c.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

    // Our proxy choice; the explicit values keep libcurl from reading the environment itself.
    std::string proxy = choose_proxy(request.url, [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    });
    c.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    c.easy_setopt(h, CURLOPT_NOPROXY, "");
    c.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (!request.user_agent.empty()) c.easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());

    bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT";
    if (request.method == "GET" && !has_body) {
      c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD" && !has_body) {
      c.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (has_body) {
        c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      }
      if (request.method != "POST") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    std::unique_ptr<curl_slist, SlistDeleter> list(nullptr, SlistDeleter{&c});
    auto add = [&](const std::string& line) {
      curl_slist* head = c.slist_append(list.get(), line.c_str());
      if (!head) return false;
      (void)list.release();
      list.reset(head);
      return true;
    };
    bool has_content_type = false, has_expect = false;
    for (const auto& [name, value] : request.headers) {
      has_content_type |= iequals(name, "content-type");
      has_expect |= iequals(name, "expect");
      // "Name;" is libcurl's way of sending a header with an empty value.
      if (!add(value.empty() ? name + ";" : name + ": " + value))
        return std::unexpected("could not build the request headers");
    }
    // libcurl would otherwise claim a form body, and wait for "100 Continue" on large ones.
    if (has_body && !has_content_type && !add("Content-Type:"))
      return std::unexpected("could not build the request headers");
    if (!has_expect && !add("Expect:")) return std::unexpected("could not build the request headers");
    c.easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &x);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &x);

    CURLcode rc = c.easy_perform(h);
    long status = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    std::string text = error[0] ? std::string(error.data()) : std::string(c.easy_strerror(rc));

    HttpResponse response;
    response.status = static_cast<int>(status);
    response.headers = std::move(x.headers);
    if (x.too_long) {
      response.body =
          std::unexpected("response body too long: more than " + std::to_string(request.max_body) + " bytes");
      return response;
    }
    if (rc == CURLE_OK) {
      // Bytes as they came; whether they are text is for the reader of the answer to judge.
      response.body = std::move(x.body);
      return response;
    }
    // The answer's head came but its body did not: an answer whose body could not be read.
    if (x.head_done && status >= 200) {
      response.body = std::unexpected(text);
      return response;
    }
    return std::unexpected(text);
  }
};

}  // namespace

bool usable_proxy(std::string_view proxy) {
  static constexpr std::array<std::string_view, 6> schemes = {"http", "https", "socks4", "socks4a",
                                                              "socks5", "socks5h"};
  if (proxy.find("://") == std::string_view::npos) return false;
  auto parts = parse(proxy);
  return parts && !parts->host.empty() &&
         std::find(schemes.begin(), schemes.end(), parts->scheme) != schemes.end();
}

bool listed_in_no_proxy(std::string_view host, std::string_view list) {
  host = unbracket(host);
  if (host.empty()) return false;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    entry = unbracket(entry);
    if (entry.empty()) continue;
    if (iequals(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        iequals(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

std::string choose_proxy(std::string_view url, const EnvLookup& env) {
  static constexpr std::array<const char*, 6> order = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                       "https_proxy", "HTTP_PROXY", "http_proxy"};
  std::optional<std::string> chosen;
  for (const char* name : order) {
    auto v = nonempty_env(env, name);
    if (v && usable_proxy(*v)) {
      chosen = std::move(v);
      break;
    }
  }
  if (!chosen) return "";
  auto target = parse(url);
  if (target)
    for (const char* name : {"NO_PROXY", "no_proxy"})
      if (auto list = nonempty_env(env, name); list && listed_in_no_proxy(target->host, *list)) return "";
  return *chosen;
}

std::unique_ptr<platform::HttpTransport> make_http_transport() {
  return std::make_unique<CurlTransport>();
}

int trust_store_builds() { return store_builds.load(); }

}  // namespace linux_adapters

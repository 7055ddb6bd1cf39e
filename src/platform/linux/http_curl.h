#pragma once
// Pieces of the libcurl transport that are decided by our code, not by libcurl.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace linux_adapters {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// A proxy URL that we hand to libcurl: it parses, has a host, and names a proxy scheme that
// libcurl speaks (http, https, socks4, socks4a, socks5, socks5h).
bool usable_proxy(std::string_view proxy);

// Is `host` listed in a NO_PROXY value? Entries are separated by commas and trimmed; "*"
// lists every host; an entry (a leading "." ignored) lists that host and its subdomains,
// compared without regard to case. IP addresses match only exactly (no ranges).
bool listed_in_no_proxy(std::string_view host, std::string_view list);

// The proxy for a request to `url`, or "" for a direct connection: the first usable of
// ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, unless the URL's
// host is listed in NO_PROXY or in no_proxy.
std::string choose_proxy(std::string_view url, const EnvLookup& env);

// How often the built-in roots have been parsed in this process (at most once): for tests.
int trust_store_builds();

}  // namespace linux_adapters

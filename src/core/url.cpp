/*
 * Parses an absolute URL by peeling parts off a string_view in a fixed order: surrounding spaces,
 * the scheme up to the first ':', the fragment after the first '#', the authority after "//", and
 * the query after the first '?'. What remains is the path. origin_of turns a parsed Url into an
 * Origin, filling in the default port, and serialize leaves that default out again.
 */
#include "core/url.h"

#include <algorithm>
#include <charconv>

namespace core {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

bool valid_host(std::string_view h) {
  if (h.empty()) return false;
  // A bracketed host is checked only for its brackets and a non-empty inside; what lies between
  // them is not examined.
  if (h.front() == '[') return h.size() > 2 && h.back() == ']';
  return std::none_of(h.begin(), h.end(), [](unsigned char c) {
    return c <= 0x20 || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' ||
           c == ':' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%';
  });
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // After the trim, any control character left inside, such as a tab or newline, rejects the whole
  // text instead of being dropped.
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return std::nullopt;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::nullopt;
  Url url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment is cut off before the authority and query are looked for, so a '?' or '/' after
  // '#' stays in the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Special schemes are those with a default port, plus file.
  bool special = default_port(url.scheme).has_value() || url.scheme == "file";
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    url.host = lower(host);
    if (!port.empty()) {
      unsigned value = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc{} || p != port.data() + port.size() || value > 65535) return std::nullopt;
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
    if (special && url.scheme != "file" && !valid_host(url.host)) return std::nullopt;
    if (!url.host.empty() && !valid_host(url.host)) return std::nullopt;
  } else if (special && url.scheme != "file") {
    return std::nullopt;  // "https:foo" is not an absolute URL we accept
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (url.has_authority && rest.empty() && special) rest = "/";
  url.path = std::string(rest);
  return url;
}

std::optional<Origin> origin_of(const Url& url) {
  auto port = default_port(url.scheme);
  // file and unknown schemes have no default port, and so no origin.
  if (!port || !url.has_authority || url.host.empty()) return std::nullopt;
  return Origin{url.scheme, url.host, url.port.value_or(*port)};
}

std::optional<Origin> origin_of(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  return origin_of(*url);
}

std::string Origin::serialize() const {
  if (default_port(scheme) == port) return scheme + "://" + host;
  return scheme + "://" + host + ":" + std::to_string(port);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // An escape needs two hex digits after the '%': "%41" becomes 'A', while "%zz", or a "%4" at
      // the end, is copied as it is.
      int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace core

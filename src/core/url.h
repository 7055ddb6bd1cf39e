#pragma once
// A small absolute-URL reader: enough to compare origins and read links. Hosts of the
// hierarchical schemes are lower-cased; a port equal to the scheme's default is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct Url {
  std::string scheme;          // lower case, without ':'
  bool has_authority = false;  // "scheme://..."
  std::string host;            // lower case; IPv6 kept in brackets
  std::optional<std::uint16_t> port;  // explicit and not the default
  std::string path;            // "/..." for hierarchical URLs; the opaque rest otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the effective port (default filled in)
  bool operator==(const Origin&) const = default;
  // "https://host" or "https://host:port" when the port is not the default.
  std::string serialize() const;
};

std::optional<Url> parse_url(std::string_view text);
// The tuple origin of http, https, ws, wss and ftp URLs with a host; none (opaque) otherwise.
std::optional<Origin> origin_of(const Url& url);
std::optional<Origin> origin_of(std::string_view text);
std::optional<std::uint16_t> default_port(std::string_view scheme);
// %XX decoding; '+' is left alone. Invalid escapes stay as they are.
std::string percent_decode(std::string_view text);

}  // namespace core

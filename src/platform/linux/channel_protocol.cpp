#include "platform/linux/channel_protocol.h"

#include <algorithm>

#include "core/url.h"
#include "json/strict.h"

namespace linux_adapters {
namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::expected<Call, std::string> parse_call(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::unexpected("invalid command call");
  nlohmann::json& doc = *parsed;
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return std::unexpected("invalid command call");
  Call call{cmd->get<std::string>(), nlohmann::json::object()};
  auto args = doc.find("args");
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected("invalid arguments for command " + call.cmd);
    call.args = std::move(*args);
  }
  return call;
}

std::string encode_json_answer(std::string_view json_text) {
  std::string out = "j";
  out += json_text;
  return out;
}

std::string encode_bytes_answer(const std::vector<std::uint8_t>& data) {
  std::string out = "b";
  out.reserve(1 + (data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += B64[v & 63];
  }
  if (i + 1 == data.size()) {
    std::uint32_t v = data[i] << 16;
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string local_origin(const platform::AppConfig& config) {
  return config.asset_scheme + "://" + config.asset_host;
}

BridgeTargets bridge_targets(const platform::CoveredPages& covered, std::string_view local_origin) {
  BridgeTargets t;
  for (const auto& pattern : covered.remote) {
    std::string_view p = pattern;
    if (p.ends_with("/*")) p.remove_suffix(2);
    auto url = core::parse_url(p);
    if (!url || (!url->path.empty() && url->path != "/") || url->query || url->fragment) continue;
    auto origin = core::origin_of(*url);
    // Only pages of web origins reach the bridge this way; anything else is left out.
    if (!origin || (origin->scheme != "https" && origin->scheme != "http")) continue;
    add_unique(t.patterns, origin->scheme + "://" + origin->host + "/*");
    add_unique(t.prefixes, origin->serialize() + "/");
  }
  if (covered.local) {
    std::string base = std::string(local_origin) + "/";
    add_unique(t.patterns, base + "*");
    add_unique(t.prefixes, base);
  }
  return t;
}

std::string with_prefixes(std::string_view script, const std::vector<std::string>& prefixes) {
  constexpr std::string_view marker = "/*PREFIXES*/";
  std::string list = nlohmann::json(prefixes).dump();
  std::string out(script);
  auto at = out.rfind(marker);
  if (at == std::string::npos) return out;
  out.replace(at, marker.size(), list);
  return out;
}

bool checked_at_load_start(std::string_view url, std::string_view asset_scheme) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" ||
         scheme == "blob" || scheme == asset_scheme;
}

bool script_may_run(const std::function<bool(std::string_view url)>& guard,
                    const std::string& shown, bool loading, const std::string& coming) {
  if (!guard) return true;
  return guard(shown) && (!loading || guard(coming));
}

}  // namespace linux_adapters

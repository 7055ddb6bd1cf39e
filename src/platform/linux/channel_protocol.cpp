/*
 * Parses the bridge's messages and builds its answers. A call is a JSON object with "cmd" and
 * optional object "args", and a pull names a token and a slice number. A large bytes answer is
 * held in HeldAnswers under a random 32-hex-digit token and handed out one SLICE_BYTES slice per
 * in-order pull; each Slice becomes base64 text only when it is sent. PacedSends runs queued send
 * closures within a time budget per turn. The remaining functions derive where the bridge is
 * injected, fill its origin list into the script, and decide which navigations and scripts may go
 * ahead.
 */
#include "platform/linux/channel_protocol.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/url.h"
#include "json/strict.h"

namespace linux_adapters {
namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A linear search keeps the first-seen order, and a repeat is dropped.
void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Only ASCII A–Z change; every other byte, non-ASCII included, passes through untouched, whatever
// the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Bad JSON, a non-object, or a missing or non-string "cmd" all give the same error;
// {"cmd":"x","args":[1]} fails with a message naming x.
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

std::string encode_bytes_answer(std::span<const std::uint8_t> data) {
  // Written in place: a slice is encoded on the main thread.
  std::string out(1 + (data.size() + 2) / 3 * 4, '=');
  out[0] = 'b';
  char* o = out.data() + 1;
  std::size_t i = 0;
  // Written as i + 2 < size so that sizes 0 and 1 cannot wrap below zero.
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    *o++ = B64[v >> 18];
    *o++ = B64[(v >> 12) & 63];
    *o++ = B64[(v >> 6) & 63];
    *o++ = B64[v & 63];
  }
  // The one or two leftover bytes fill only the characters their bits reach; the rest keep their
  // '='.
  if (i + 1 == data.size()) {
    std::uint32_t v = data[i] << 16;
    o[0] = B64[v >> 18];
    o[1] = B64[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    o[0] = B64[v >> 18];
    o[1] = B64[(v >> 12) & 63];
    o[2] = B64[(v >> 6) & 63];
  }
  return out;
}

std::optional<Pull> parse_pull(std::string_view text) {
  // The bridge writes a call as {"cmd":...}, so a call never starts like this.
  if (!text.starts_with(R"({"pull":)")) return std::nullopt;
  auto parsed = json::parse_strict(text);
  // Exactly the two keys: anything extra means it is not a pull.
  if (!parsed || !parsed->is_object() || parsed->size() != 2) return std::nullopt;
  auto token = parsed->find("pull");
  auto slice = parsed->find("slice");
  // A negative or fractional slice number is not a pull.
  if (token == parsed->end() || !token->is_string() || slice == parsed->end() ||
      !slice->is_number_unsigned())
    return std::nullopt;
  return Pull{token->get<std::string>(), slice->get<std::uint64_t>()};
}

namespace {

std::expected<std::string, std::string> new_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so it is retried until all 16
  // are in.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("no random numbers: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    token += HEX[c >> 4];
    token += HEX[c & 15];
  }
  return token;
}

}  // namespace

std::string Slice::text() const {
  // Encodes only its own range; the shared bytes outlive the answer's removal from answers_.
  return encode_bytes_answer(std::span(*bytes).subspan(at, size));
}

std::expected<std::string, std::string> HeldAnswers::hold(std::vector<std::uint8_t> bytes,
                                                          platform::Taken taken) {
  auto token = new_token();
  if (!token) {
    // Called here too, so `taken` runs once even when nothing is held.
    if (taken) taken();
    return std::unexpected(token.error());
  }
  std::size_t size = bytes.size();
  // Rounded up: 600 KiB gives 3 slices, and 0 bytes gives 0, so nothing is held, `taken` runs at
  // once, and the head still goes out.
  std::size_t slices = (size + SLICE_BYTES - 1) / SLICE_BYTES;
  if (slices > 0)
    answers_[*token] =
        Held{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), 0, std::move(taken)};
  else if (taken)
    taken();
  nlohmann::json head = {{"size", size}, {"slices", slices}, {"token", *token}};
  return "s" + head.dump();
}

std::optional<Slice> HeldAnswers::pull(const Pull& pull) {
  auto it = answers_.find(pull.token);
  if (it == answers_.end()) return std::nullopt;
  Held& held = it->second;
  // The bridge pulls in order; anything else is a bridge that lost its place, which will ask
  // no further.
  if (pull.slice != held.next) {
    // Moved out before erase, so `taken` runs on an entry already gone.
    platform::Taken taken = std::move(held.taken);
    answers_.erase(it);
    if (taken) taken();
    return std::nullopt;
  }
  // Slice k starts at k*SLICE_BYTES; for 600 KiB slice 2 starts at 512 KiB with 88 KiB, reaches
  // the end, and so carries `taken`.
  Slice slice{held.bytes, held.next * SLICE_BYTES, 0, {}};
  slice.size = std::min(SLICE_BYTES, held.bytes->size() - slice.at);
  ++held.next;
  if (slice.at + slice.size == held.bytes->size()) {
    slice.taken = std::move(held.taken);
    answers_.erase(it);
  }
  return slice;
}

void HeldAnswers::clear() {
  // Taken out first: a `taken` may come back here.
  auto gone = std::move(answers_);
  // A moved-from map is only valid, not surely empty; clear makes it empty.
  answers_.clear();
  for (auto& [token, held] : gone)
    if (held.taken) held.taken();
}

std::size_t HeldAnswers::held_bytes() const {
  std::size_t n = 0;
  // Counts whole answers, slices already pulled included.
  for (const auto& [token, held] : answers_) n += held.bytes->size();
  return n;
}

bool PacedSends::send_some(const std::function<Clock::time_point()>& now,
                           Clock::duration budget) {
  auto start = now();
  // The budget is checked after each send, so at least one goes even with a zero budget.
  do {
    if (waiting_.empty()) break;
    // Popped before it runs, so a send that queues more never sees itself.
    auto send = std::move(waiting_.front());
    waiting_.pop_front();
    send();
  } while (now() - start < budget);
  return !waiting_.empty();
}

void PacedSends::send_all() {
  while (!waiting_.empty()) {
    auto send = std::move(waiting_.front());
    waiting_.pop_front();
    send();
  }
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
    // A pattern with a path beyond "/", a query or a fragment is skipped, not narrowed.
    if (!url || (!url->path.empty() && url->path != "/") || url->query || url->fragment) continue;
    auto origin = core::origin_of(*url);
    // Only pages of web origins reach the bridge this way; anything else is left out.
    if (!origin || (origin->scheme != "https" && origin->scheme != "http")) continue;
    // The pattern keeps only scheme and host; the prefix comes from the origin's serialized form.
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
  // Only the last marker is replaced; with no marker the script comes back as it was.
  auto at = out.rfind(marker);
  if (at == std::string::npos) return out;
  out.replace(at, marker.size(), list);
  return out;
}

bool checked_at_load_start(std::string_view url, std::string_view asset_scheme) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  // Only the URL's scheme is lowered; asset_scheme is compared as given.
  std::string scheme = lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" ||
         scheme == "blob" || scheme == asset_scheme;
}

bool script_may_run(const std::function<bool(std::string_view url)>& guard,
                    const std::string& shown, bool loading, const std::string& coming) {
  // With no guard every script may run; the coming page is checked only while loading.
  if (!guard) return true;
  return guard(shown) && (!loading || guard(coming));
}

}  // namespace linux_adapters

/*
 * Reads links that reach the application and runs the browser sign-in handshake. native_auth_begin
 * makes a random state and verifier, stores them in AuthState with the page's origin and an
 * expiry, and opens the start page with the state and the verifier's SHA-256 challenge. handle_url
 * parses each incoming link: a compose link becomes an event for any page, while an auth callback
 * must match the unexpired pending state, which it then consumes, and its outcome goes only to the
 * origin that began it.
 */
#include "auth/auth.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "bridge/bridge.h"
#include "core/crypto.h"
#include "core/url.h"
#include "core/utf8.h"
#include "mainwindow/main_window.h"
#include "platform/framework.h"

namespace auth {
namespace {

// Only A to Z are lowered; every other byte, including each byte of a multibyte UTF-8 sequence,
// passes unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// A form value or key: "+" is a space, then the escapes, then anything that is not UTF-8.
std::string form_decode(std::string_view text) {
  // Plus signs become spaces before percent decoding, so an escaped plus survives: "a+b%2Bc"
  // decodes to "a b+c".
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  return core::make_valid_utf8(core::percent_decode(spaced));
}

std::string value_of(std::string_view query, std::string_view key, bool ascii_case) {
  return query_value(query, key, ascii_case).value_or("");
}

bool same_secret(std::string_view a, std::string_view b) {
  // The lengths are no secret (the state's is fixed); the bytes are compared in constant time.
  return a.size() == b.size() && core::crypto::open() &&
         core::crypto::CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> query_value(std::string_view query, std::string_view key, bool ascii_case) {
  // Empty pairs, as in "a=1&&b=2", are skipped. A pair without "=" has an empty value, so "flag"
  // gives "" rather than none. The first match wins: "to=a&to=b" gives "a".
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    bool match = ascii_case ? equal_ignoring_ascii_case(name, key) : name == key;
    if (!match) continue;
    return form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

Link parse_deep_link(std::string_view url) {
  // A missing or empty scheme gives no link; the scheme is compared lowercased and any fragment is
  // cut off first.
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += ascii_lower(c);
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));

  // Addresses from the path and from a "to" key are joined: "mailto:a@x?to=b@y" gives "a@x,b@y".
  // Query keys here ignore ASCII case.
  if (scheme == "mailto") {
    std::size_t q = rest.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
    // The path keeps its plus signs: only the query is form data.
    std::string to = core::make_valid_utf8(core::percent_decode(rest.substr(0, q)));
    std::string more = value_of(query, "to", true);
    if (to.empty()) to = std::move(more);
    else if (!more.empty()) to += "," + more;
    return Compose{std::move(to), value_of(query, "cc", true), value_of(query, "bcc", true),
                   value_of(query, "subject", true), value_of(query, "body", true)};
  }
  if (scheme != "velsorinbox" || !rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, end);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  std::size_t q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (host == "compose")
    return Compose{value_of(query, "to", false), value_of(query, "cc", false),
                   value_of(query, "bcc", false), value_of(query, "subject", false),
                   value_of(query, "body", false)};
  // The fields stay optional, so a missing code differs from an empty one; handle_url relies on
  // that to choose between a code event and an error event.
  if (host == "auth")
    return Callback{query_value(query, "code", false), query_value(query, "error", false),
                    query_value(query, "state", false)};
  return {};
}

// Splits on commas, trims each piece, drops empty ones and stops at MAX_ADDRESSES entries: "a, ,b"
// gives ["a","b"].
std::vector<std::string> list(std::string_view text) {
  std::vector<std::string> out;
  while (out.size() < MAX_ADDRESSES) {
    std::size_t comma = text.find(',');
    std::string_view piece = core::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Each character advances by its UTF-8 sequence length, at least one byte, so invalid bytes still
// move forward. substr clamps the end, so a length that runs past the text keeps the whole text.
std::string clip(std::string_view text) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < CLIP_CHARS; ++chars)
    at += std::max<std::size_t>(1, core::utf8_sequence_length(text.substr(at)));
  return std::string(text.substr(0, at));
}

nlohmann::json compose_json(const std::string& to, const std::string& cc, const std::string& bcc,
                            const std::string& subject, const std::string& body) {
  return {{"bcc", list(bcc)}, {"body", clip(body)},       {"cc", list(cc)},
          {"subject", clip(subject)}, {"to", list(to)}, {"type", "compose"}};
}

// Three bytes give four characters. A trailing single byte gives two and two bytes give three,
// with no padding: "ab" becomes "YWI". The reserve, (n*4+2)/3, is that exact length.
std::string b64url(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s : {18, 12, 6, 0}) out += ALPHABET[(v >> s) & 0x3F];
  }
  if (std::size_t left = bytes.size() - i) {
    unsigned v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += ALPHABET[(v >> 18) & 0x3F];
    out += ALPHABET[(v >> 12) & 0x3F];
    if (left == 2) out += ALPHABET[(v >> 6) & 0x3F];
  }
  return out;
}

// An empty span succeeds without loading the library. RAND_bytes takes an int length, so a span
// longer than INT_MAX is refused rather than cut short.
std::expected<void, std::string> system_random(std::span<unsigned char> out) {
  if (out.empty()) return {};
  if (const auto& opened = core::crypto::open(); !opened) return opened;
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      core::crypto::RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return std::unexpected("the secure random generator failed");
  return {};
}

// The bytes come from whatever random_source holds at the call, and its failure reason is passed
// on unchanged. 16 bytes give 22 characters and 32 give 43.
std::expected<std::string, std::string> random_b64url(std::size_t n) {
  std::string bytes(n, '\0');
  auto filled = random_source.load()(
      std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
  if (!filled) return std::unexpected(filled.error());
  return b64url(bytes);
}

std::expected<std::string, std::string> challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (const auto& opened = core::crypto::open(); !opened) return std::unexpected(opened.error());
  core::crypto::SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(),
                       digest);
  return b64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Letters, digits and *-._ pass unchanged, a space becomes "+" and every other byte becomes
// uppercase %XX: "a b&c" gives "a+b%26c". Pairs are joined with "&" in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
          c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::expected<void, std::string> native_auth_begin(core::App& app,
                                                   const std::shared_ptr<platform::Window>& window,
                                                   const std::optional<std::string>& link,
                                                   const std::optional<std::string>& hint) {
  if (!window) return std::unexpected("the calling window is gone");
  auto* state = app.state<AuthState>();
  if (!state) return std::unexpected("state AuthState is not managed");
  std::string page = window->web_view().current_url();
  // A generator or library that fails is this command's failure, never the application's.
  auto signin_state = random_b64url(16);
  if (!signin_state) return std::unexpected(signin_state.error());
  auto verifier = random_b64url(32);
  if (!verifier) return std::unexpected(verifier.error());
  // The origin of the page now shown is both where the start page is opened and the only origin
  // that will hear the outcome.
  auto origin = core::origin_of(std::string_view(page));
  if (!origin) return std::unexpected("relative URL without a base");
  auto challenged = challenge(*verifier);
  if (!challenged) return std::unexpected(challenged.error());

  std::vector<std::pair<std::string, std::string>> query{{"state", *signin_state},
                                                         {"challenge", *challenged}};
  if (link && !link->empty()) query.emplace_back("link", *link);
  if (hint && !hint->empty()) query.emplace_back("hint", *hint);
  std::string url = origin->serialize() + std::string(START_PATH) + "?" + form_encode(query);

  {
    // A new sign-in replaces any pending one, so only the latest can complete. The lock is
    // released before the browser is opened.
    std::lock_guard lock(state->mutex);
    state->pending = PendingSignIn{std::move(*signin_state), std::move(*verifier),
                                   origin->serialize(), app.clock().now() + SIGN_IN_LIFETIME};
  }
  if (auto opened = app.fw().opener().open(url); !opened) return std::unexpected(opened.error());
  return {};
}

void handle_url(core::App& app, const std::string& url) {
  Link link = parse_deep_link(url);
  if (const auto* c = std::get_if<Compose>(&link)) {
    bridge::emit(app, compose_json(c->to, c->cc, c->bcc, c->subject, c->body));
    mainwindow::show_main(app);
    return;
  }
  const auto* callback = std::get_if<Callback>(&link);
  if (!callback) return;
  auto* state = app.state<AuthState>();
  if (!state) return;
  std::optional<PendingSignIn> signin;
  {
    std::lock_guard lock(state->mutex);
    auto& pending = state->pending;
    // An expired sign-in is discarded before matching, so its callback is refused like an unknown
    // one.
    if (pending && app.clock().now() >= pending->expires) pending.reset();
    // A match consumes the pending sign-in, so a replayed callback finds nothing and is only
    // logged.
    if (pending && callback->state && same_secret(*callback->state, pending->state)) {
      signin = std::move(pending);
      pending.reset();
    }
  }
  if (!signin) {
    std::fprintf(stderr, "%s\n", std::string(UNKNOWN_STATE).c_str());
    return;
  }
  nlohmann::json event;
  // A code, even an empty one, goes with the verifier. Otherwise the callback's error is sent, or
  // UNFINISHED when it has neither.
  if (callback->code)
    event = {{"code", *callback->code}, {"type", "auth"}, {"verifier", signin->verifier}};
  else
    event = {{"error", callback->error.value_or(std::string(UNFINISHED))}, {"type", "auth-error"}};
  bridge::emit_to(app, std::move(event), signin->origin);
  mainwindow::show_main(app);
}

}  // namespace auth

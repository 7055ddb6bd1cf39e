#pragma once
// Browser sign-in and the links that reach the application from outside: "mailto:" and
// "velsorinbox://compose" open the page's composer, "velsorinbox://auth" brings a sign-in
// back from the default browser.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace auth {

inline constexpr std::size_t MAX_ADDRESSES = 100;
inline constexpr std::size_t CLIP_CHARS = 20000;
inline constexpr std::string_view START_PATH = "/api/auth/native/start";
inline constexpr std::string_view UNFINISHED = "Sign-in didn't finish.";
inline constexpr std::string_view UNKNOWN_STATE = "ignoring velsorinbox://auth with an unknown state";
// A sign-in the browser never brings back is not kept waiting for ever: its callback is
// refused after this long, as an unknown one would be.
inline constexpr std::chrono::minutes SIGN_IN_LIFETIME{10};

struct PendingSignIn {
  std::string state;     // 16 random bytes, unpadded base64url
  std::string verifier;  // 32 random bytes, unpadded base64url; never sent to the browser
  std::string origin;    // the page that began it; only that origin hears the outcome
  platform::MonoTime expires{};
};

// The one sign-in waiting for its callback, or none.
struct AuthState {
  std::mutex mutex;
  std::optional<PendingSignIn> pending;
};

struct Compose {
  std::string to, cc, bcc, subject, body;
  bool operator==(const Compose&) const = default;
};
struct Callback {
  std::optional<std::string> code, error, state;
  bool operator==(const Callback&) const = default;
};
// What a link asks for: a composer, a sign-in callback, or nothing (std::monostate).
using Link = std::variant<std::monostate, Compose, Callback>;

Link parse_deep_link(std::string_view url);

// The value of the first pair whose key is `key` in a form-encoded query: "+" is a space,
// escapes are decoded and invalid UTF-8 replaced. Keys are compared after decoding, exactly
// or (ascii_case) ignoring the case of ASCII letters.
std::optional<std::string> query_value(std::string_view query, std::string_view key, bool ascii_case);

nlohmann::json compose_json(const std::string& to, const std::string& cc, const std::string& bcc,
                            const std::string& subject, const std::string& body);
std::vector<std::string> list(std::string_view text);
std::string clip(std::string_view text);

// Fills `out` with secure random bytes, or says why it cannot (the library cannot be loaded,
// the generator fails).
using RandomSource = std::expected<void, std::string> (*)(std::span<unsigned char> out);
// OpenSSL's generator, seeded from the operating system.
std::expected<void, std::string> system_random(std::span<unsigned char> out);
// Where random_b64url takes its bytes; a test puts a failing one in its place.
inline std::atomic<RandomSource> random_source{system_random};

// n secure random bytes as unpadded base64url, or why there are none.
std::expected<std::string, std::string> random_b64url(std::size_t n);
std::string b64url(std::string_view bytes);
// The challenge sent for `verifier`: base64url(SHA-256(verifier)), unpadded; or why the
// library that computes it cannot be loaded.
std::expected<std::string, std::string> challenge(std::string_view verifier);
// application/x-www-form-urlencoded, as a URL's query is built from pairs.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The page command: remembers a new sign-in and opens its start page in the default browser.
// Main thread.
std::expected<void, std::string> native_auth_begin(core::App& app,
                                                   const std::shared_ptr<platform::Window>& window,
                                                   const std::optional<std::string>& link,
                                                   const std::optional<std::string>& hint);
// One URL from the deep-link receiver. Main thread.
void handle_url(core::App& app, const std::string& url);

}  // namespace auth

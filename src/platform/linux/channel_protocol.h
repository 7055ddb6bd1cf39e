#pragma once
// The wire forms of the command channel, apart from WebKit so that they can be tested alone.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/command_channel.h"
#include "platform/framework.h"

namespace linux_adapters {

// The isolated script world that alone can post to the native handler, and the handler's name.
inline constexpr const char* IPC_WORLD = "velsor-ipc";
inline constexpr const char* IPC_HANDLER = "velsor";
// The world and handler through which the top frame names the link it is about to follow.
inline constexpr const char* NAV_WORLD = "velsor-nav";
inline constexpr const char* NAV_HANDLER = "velsor-nav";

struct Call {
  std::string cmd;
  nlohmann::json args;  // always an object
};

// Reads the bridge's message: a JSON object with the text "cmd" and the object "args"
// (absent or null: no arguments).
std::expected<Call, std::string> parse_call(std::string_view text);

// The answer as the bridge hands it to the page: "j" + JSON text, or "b" + base64 of bytes.
std::string encode_json_answer(std::string_view json_text);
std::string encode_bytes_answer(std::span<const std::uint8_t> data);

// Turning an answer into a page value and sending it costs the main thread about 7 ms per MiB
// of its text, so bytes answers larger than one slice go in slices: the first reply only says
// how many ("s" + {"size","slices","token"}), and the bridge pulls them one at a time. One
// slice is a turn of a few milliseconds.
inline constexpr std::size_t SLICE_BYTES = 256 * 1024;

// The bridge's pull of slice `slice` of the answer held under `token`: {"pull":T,"slice":k}.
// Nothing when the message is not a pull (it is then read as a call).
struct Pull {
  std::string token;
  std::uint64_t slice = 0;
};
std::optional<Pull> parse_pull(std::string_view text);

// One slice that a pull took. Its text is made only when its reply is sent, so that a pull
// costs the main thread nothing until its turn.
struct Slice {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::size_t at = 0, size = 0;
  // Set on an answer's last slice: to be called once that slice has been sent.
  platform::Taken taken;
  std::string text() const;
};

// The sliced answers of one view, until the bridge has pulled them. Only pulls that name a
// token this view made get anything, so no other view's page can reach them. Each answer is
// held once (its bytes, not their text) for as long as its page lives, however long that page
// takes to pull: it goes with its last slice, a pull out of order, or `clear` (the page went).
// Its `taken` is called exactly once when it goes (with the last slice, by whoever sends it);
// answers still held when this object is destroyed are dropped without it, so `clear` comes
// first. Not thread-safe: one view's main thread.
class HeldAnswers {
 public:
  HeldAnswers() = default;
  HeldAnswers(const HeldAnswers&) = delete;
  HeldAnswers& operator=(const HeldAnswers&) = delete;
  // Holds `bytes` under a new random token: the first reply's text, or why there is none (and
  // then `taken` has been called).
  std::expected<std::string, std::string> hold(std::vector<std::uint8_t> bytes,
                                               platform::Taken taken);
  // The slice asked for, when it is the next one of an answer held here; nothing otherwise.
  std::optional<Slice> pull(const Pull& pull);
  void clear();
  bool empty() const { return answers_.empty(); }
  std::size_t held_bytes() const;

 private:
  struct Held {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::size_t next = 0;
    platform::Taken taken;
  };
  std::map<std::string, Held, std::less<>> answers_;
};

// How much of one turn of the main thread the answers to the page may take. Each costs the
// main thread in proportion to its size (a slice, at most, is a few milliseconds), and many
// may be ready together: sent all in one turn they would hold the window for as long as
// they take together.
inline constexpr std::chrono::microseconds PACE_BUDGET{3000};

// The answers of one view waiting for the main thread, sent in the order they came, each
// once, a turn's budget at a time: the loop's other work runs between the turns. Not
// thread-safe: one view's main thread. A send may queue further sends.
class PacedSends {
 public:
  using Clock = std::chrono::steady_clock;
  void push(std::function<void()> send) { waiting_.push_back(std::move(send)); }
  // Sends until `budget` has passed since the call began (at least one send): whether some
  // still wait.
  bool send_some(const std::function<Clock::time_point()>& now, Clock::duration budget);
  // Sends every waiting one, and those they queue.
  void send_all();
  bool empty() const { return waiting_.empty(); }

 private:
  std::deque<std::function<void()>> waiting_;
};

// Where the application's own pages are: "<asset_scheme>://<asset_host>", without a path.
std::string local_origin(const platform::AppConfig& config);

// Where the bridge goes. WebKit's URL patterns cannot name a port, so they only narrow the
// injection down to the host; the scripts themselves then compare the page's address with
// the exact origins (`prefixes`, each an origin followed by "/"). The application's own
// pages, where covered, are those under `local_origin`.
struct BridgeTargets {
  std::vector<std::string> patterns;
  std::vector<std::string> prefixes;
};
BridgeTargets bridge_targets(const platform::CoveredPages& covered, std::string_view local_origin);

// A page script with its list of exact origins filled in.
std::string with_prefixes(std::string_view script, const std::vector<std::string>& prefixes);

// Navigations in these schemes (the web's, and `asset_scheme` of the application's own pages)
// can be left to the check at the start of a main-frame load; any other scheme is decided
// when the navigation is asked for, whatever the frame.
bool checked_at_load_start(std::string_view url, std::string_view asset_scheme);

// May a script for the page run now? The page shown must pass `guard`, and while a load is
// under way the page coming must pass too, since it may take over before the script arrives.
bool script_may_run(const std::function<bool(std::string_view url)>& guard,
                    const std::string& shown, bool loading, const std::string& coming);

}  // namespace linux_adapters

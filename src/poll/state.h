#pragma once
// The mail watch's shared state, the poll thread and the two commands that feed it.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/app.h"
#include "core/locked.h"
#include "platform/clock.h"
#include "platform/framework.h"
#include "poll/records.h"

namespace poll {

inline constexpr std::size_t SEEN_LIMIT = 500;
inline constexpr auto FIRST_WAIT = std::chrono::seconds(20);
inline constexpr auto PASS_INTERVAL = std::chrono::seconds(60);
inline constexpr auto HEARTBEAT_QUIET = std::chrono::seconds(50);
inline constexpr auto BACKOFF_START = std::chrono::seconds(60);
inline constexpr auto BACKOFF_MAX = std::chrono::seconds(600);

struct Backoff {
  platform::MonoTime until;
  platform::MonoClock::duration delay;
};

// The heartbeat's floor: the Unix ms of the last heartbeat, and whether the next pass that
// succeeds has yet to use it. One value, so that a pass never sees a new time with an old flag.
struct Floor {
  std::int64_t ms = 0;
  bool dirty = false;
};

// Where the poller's banners go: it decides what to announce, the banner module says it.
using Announce = void (*)(core::App& app, const Note& note);

class PollState {
 public:
  explicit PollState(Announce announce = nullptr) : announce(announce) {}

  // Posts the notes of a pass; none given (a bare state): they are dropped.
  const Announce announce;
  // Keys (account:id) of the mail items already seen.
  core::Locked<std::unordered_set<std::string>> seen;
  // Each conversation's last-message time at the last chat pass; none before the first.
  core::Locked<std::optional<std::map<std::string, std::int64_t>>> chat;
  core::Locked<std::optional<platform::MonoTime>> heartbeat;
  core::Locked<std::optional<Backoff>> backoff;
  std::atomic<std::int64_t> web_unread{0};
  std::atomic<std::uint64_t> native_new{0};
  core::Locked<Floor> floor;
  std::atomic<std::int64_t> cursor{0};  // "now" of the last mail answer
  std::atomic<bool> primed{false};

  // The items not seen before, in answer order; remembers all of them. The set is emptied
  // first when it holds more than SEEN_LIMIT keys.
  std::vector<const Item*> fresh(const std::vector<Item>& items);
};

enum class PassOutcome { skipped, success, signed_out, failed };

// One pass of the poll thread: the chat pass, then the mail pass and the back-off.
PassOutcome run_pass(core::App& app);
// The chat pass: announces new direct messages; every failure is silent.
void poll_chat_once(core::App& app, PollState& state, const std::string& origin,
                    const std::string& cookie);
// The banners of one mail pass's new items.
std::vector<Note> build_notes(const std::vector<const Item*>& items, bool preview);
// " from A, B and C" and the like; empty without senders.
std::string sender_part(const std::vector<const Item*>& group);

// Starts the poll thread (unnamed, detached): 20 s, then a pass every 60 s for good.
void start(core::App& app);

// The count on the badge: what the page reported plus what was announced here since.
void refresh_unread(core::App& app);
// The status-bar item shows the same count.
void update_status_item_count(core::App& app, std::int64_t shown);
// The command bodies of set_unread and native_heartbeat.
void set_unread(core::App& app, std::int64_t count);
void native_heartbeat(core::App& app);

}  // namespace poll

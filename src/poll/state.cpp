/*
 * Runs the background watch for new mail and chat and keeps the unread count on the badge and
 * status item. start's thread sleeps FIRST_WAIT, then calls run_pass every PASS_INTERVAL. A pass
 * is skipped while a heartbeat is recent, a backoff holds or no session exists; otherwise it polls
 * chat, then mail. Both polls share PollState: the floor native_heartbeat sets, the mail cursor,
 * the seen set, the chat map and native_new, which refresh_unread adds to the page's count.
 * Nothing is announced until a pass or a heartbeat has primed the state.
 */
#include "poll/state.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "core/thread.h"
#include "http/http.h"
#include "tray/tray.h"

namespace poll {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Only an unmuted direct message with unread messages and a lastAt counts, and only once primed.
// It must also be newer than both the floor and the last poll's value: floor 1000, previous 1500
// and lastAt 1400 is not new.
bool is_new_conversation(const ChatConversation& c, bool primed, std::int64_t floor,
                         const std::optional<std::map<std::string, std::int64_t>>& previous) {
  if (c.kind != "dm" || c.muted || c.unread < 1 || !primed || !c.lastAt) return false;
  std::int64_t before = 0;
  if (previous) {
    auto it = previous->find(c.id);
    if (it != previous->end()) before = it->second;
  }
  return *c.lastAt > std::max(floor, before);
}

void add_native(PollState& state, std::uint64_t n) {
  // Saturates instead of wrapping; nobody reads more than that.
  std::uint64_t old = state.native_new.load(std::memory_order_relaxed);
  // A failed exchange reloads old, so the sum is retried on the current value; old max-2 plus 5
  // stores max.
  while (!state.native_new.compare_exchange_weak(
      old, n > std::numeric_limits<std::uint64_t>::max() - old
               ? std::numeric_limits<std::uint64_t>::max()
               : old + n,
      std::memory_order_relaxed)) {
  }
}

void announce(core::App& app, const PollState& state, const Note& note) {
  if (state.announce) state.announce(app, note);
}

PassOutcome mail_pass(core::App& app, PollState& state, const std::string& origin,
                      const std::string& cookie) {
  // The floor is used once, by the first pass that succeeds after a heartbeat: a pass that
  // fails keeps it for the next one, which would otherwise ask from an older cursor.
  const Floor taken = state.floor.snapshot();
  const bool dirty = taken.dirty;
  const std::int64_t floor = taken.ms;
  std::int64_t cursor = state.cursor.load(std::memory_order_relaxed);
  // After a heartbeat the query starts no earlier than the floor: floor 5000 with cursor 3000 asks
  // since=5000.
  std::int64_t since = dirty ? std::max(floor, cursor) : cursor;

  std::string url = origin + "/api/native/poll";
  if (since > 0) url += "?since=" + std::to_string(since);
  auto body = http::get(app, url, cookie);
  if (!body) {
    const auto* status = body.error().as_status();
    // Only a 401 means signed out; every other error, a lost connection included, counts as failed
    // and feeds the backoff.
    return status && status->status == 401 ? PassOutcome::signed_out : PassOutcome::failed;
  }
  auto answer = read_answer(*body);
  if (!answer) return PassOutcome::failed;

  if (dirty) {
    // A heartbeat that came during this pass moved the floor: keep it for the next pass.
    state.floor.with_locked([&](Floor& f) {
      if (f.ms == floor) f.dirty = false;
    });
  }
  // The cursor takes the service's now even when some mailboxes failed.
  state.cursor.store(answer->now, std::memory_order_relaxed);
  if (!answer->failed.empty())
    std::fprintf(stderr, "new-mail check: %zu mailbox(es) could not be read\n",
                 answer->failed.size());

  auto fresh = state.fresh(answer->items);
  // The first success only fills the seen set, so mail already there at start is never shown. A
  // heartbeat sets primed too, and then the next pass announces.
  bool was_primed = state.primed.exchange(true, std::memory_order_relaxed);
  if (!was_primed || fresh.empty()) return PassOutcome::success;

  // Only items with badge set raise the count, but every fresh item is announced.
  std::uint64_t counted = static_cast<std::uint64_t>(
      std::count_if(fresh.begin(), fresh.end(), [](const Item* i) { return i->badge; }));
  add_native(state, counted);
  refresh_unread(app);
  for (const auto& note : build_notes(fresh, answer->preview)) announce(app, state, note);
  return PassOutcome::success;
}

}  // namespace

// Returns pointers into items, valid while items lives. A set grown past SEEN_LIMIT is emptied
// first, so old items can come back as fresh; a key repeated within one answer yields one pointer.
std::vector<const Item*> PollState::fresh(const std::vector<Item>& items) {
  std::vector<const Item*> out;
  seen.with_locked([&](std::unordered_set<std::string>& keys) {
    if (keys.size() > SEEN_LIMIT) keys.clear();
    for (const auto& item : items)
      if (keys.insert(item.key()).second) out.push_back(&item);
  });
  return out;
}

void poll_chat_once(core::App& app, PollState& state, const std::string& origin,
                    const std::string& cookie) {
  auto body = http::get(app, origin + "/api/chat/conversations", cookie);
  if (!body) return;
  auto answer = read_chat_answer(*body);
  if (!answer) return;

  const std::int64_t floor = state.floor.snapshot().ms;
  std::vector<const ChatConversation*> fresh;
  state.chat.with_locked([&](std::optional<std::map<std::string, std::int64_t>>& previous) {
    // With no earlier map and no floor, the first chat poll only records lastAt values.
    bool primed = previous.has_value() || floor > 0;
    std::map<std::string, std::int64_t> next;
    for (const auto& c : answer->conversations) {
      if (is_new_conversation(c, primed, floor, previous)) fresh.push_back(&c);
      // The map is rebuilt from this answer alone; conversations that vanish or have no lastAt
      // keep no entry.
      if (c.lastAt) next[c.id] = *c.lastAt;
    }
    previous = std::move(next);
  });
  if (fresh.empty()) return;
  add_native(state, fresh.size());
  refresh_unread(app);
  for (const auto* c : fresh)
    announce(app, state,
             Note{c->peer.name.empty() ? "Velsor Chat" : c->peer.name,
                  c->state == "request" ? "Wants to chat" : "New chat message", std::nullopt});
}

PassOutcome run_pass(core::App& app) {
  auto* state = app.state<PollState>();
  if (!state) return PassOutcome::skipped;
  auto now = app.clock().now();
  auto heartbeat = state->heartbeat.snapshot();
  if (heartbeat &&
      duration_cast<seconds>(now - *heartbeat) < duration_cast<seconds>(HEARTBEAT_QUIET))
    return PassOutcome::skipped;
  auto backoff = state->backoff.snapshot();
  if (backoff && now < backoff->until) return PassOutcome::skipped;
  auto origin = http::api_origin(app);
  if (!origin) return PassOutcome::skipped;
  auto cookie = http::session_cookie(app, *origin);
  if (!cookie) return PassOutcome::skipped;

  // Chat goes first, and its result never touches the backoff or the outcome.
  poll_chat_once(app, *state, *origin, *cookie);
  PassOutcome outcome = mail_pass(app, *state, *origin, *cookie);

  if (outcome == PassOutcome::success) {
    state->backoff.with_locked([](std::optional<Backoff>& b) { b.reset(); });
  } else if (outcome == PassOutcome::failed) {
    // Each failure doubles the last delay, the first being twice BACKOFF_START, capped at
    // BACKOFF_MAX. Success clears it, while signed_out and skipped leave it standing.
    auto delay = state->backoff.with_locked([&](std::optional<Backoff>& b) {
      auto previous = b ? b->delay : platform::MonoClock::duration(BACKOFF_START);
      auto next = std::min<platform::MonoClock::duration>(2 * previous, BACKOFF_MAX);
      b = Backoff{app.clock().now() + next, next};
      return next;
    });
    std::fprintf(stderr, "new-mail check failed; trying again in %llds\n",
                 static_cast<long long>(duration_cast<seconds>(delay).count()));
  }
  return outcome;
}

// One item with preview gets a banner of its own: the sender as title, subject and snippet on two
// lines when both exist, and its thread. Otherwise items are grouped by split into one counted
// banner each, in byte order, and only a group of one carries a thread for buttons.
std::vector<Note> build_notes(const std::vector<const Item*>& items, bool preview) {
  std::vector<Note> notes;
  if (items.size() == 1 && preview) {
    const Item& item = *items.front();
    Note note;
    note.title = item.from.empty() ? "Velsor Inbox" : item.from;
    if (!item.subject.empty() && !item.snippet.empty())
      note.body = item.subject + "\n" + item.snippet;
    else if (!item.subject.empty())
      note.body = item.subject;
    else if (!item.snippet.empty())
      note.body = item.snippet;
    else
      note.body = "New message";
    note.thread = Thread::of(item);
    notes.push_back(std::move(note));
    return notes;
  }
  // std::string orders byte-wise (as unsigned chars), shorter first on a common prefix.
  std::map<std::string, std::vector<const Item*>> groups;
  for (const Item* item : items) groups[item->split].push_back(item);
  for (const auto& [split, group] : groups) {
    Note note;
    note.title = "Velsor Inbox";
    note.body = std::to_string(group.size()) + " new in " + split;
    if (preview) note.body += sender_part(group);
    if (group.size() == 1) note.thread = Thread::of(*group.front());
    notes.push_back(std::move(note));
  }
  return notes;
}

// Empty senders are skipped, and no named sender gives an empty string. For example, A, B, A, C,
// D, E has five distinct senders whose first three are A, B and C, giving " from A, B, C and 2
// more".
std::string sender_part(const std::vector<const Item*>& group) {
  // The first three distinct senders by name, and how many distinct ones there are.
  std::vector<const std::string*> senders;
  std::unordered_set<std::string_view> distinct;
  for (const Item* item : group) {
    if (item->from.empty()) continue;
    if (distinct.insert(item->from).second && senders.size() < 3) senders.push_back(&item->from);
  }
  const std::size_t k = distinct.size();
  if (k == 0) return {};
  std::string list;
  if (k == 1)
    list = *senders[0];
  else if (k == 2)
    list = *senders[0] + " and " + *senders[1];
  else if (k == 3)
    list = *senders[0] + ", " + *senders[1] + " and " + *senders[2];
  else
    list = *senders[0] + ", " + *senders[1] + ", " + *senders[2];
  if (k <= 3) return " from " + list;
  return " from " + list + " and " + std::to_string(k - 3) + " more";
}

void start(core::App& app) {
  // Passes run one after another on this never-ending thread, each followed by a fixed sleep, so
  // they never overlap here.
  core::spawn("", [&app] {
    platform::Clock& clock = app.clock();
    clock.sleep_for(FIRST_WAIT);
    for (;;) {
      // A pass that fails leaves its crash entry; the watch goes on at the next one.
      core::run_guarded([&app] { run_pass(app); });
      clock.sleep_for(PASS_INTERVAL);
    }
  });
}

// Adds the page count and the native count, saturating at the int64 maximum. A total of zero or
// less passes none to the badge rather than 0, and the badge is set only while a "main" window
// exists.
void refresh_unread(core::App& app) {
  auto* state = app.state<PollState>();
  if (!state) return;
  std::int64_t web = state->web_unread.load(std::memory_order_relaxed);
  std::uint64_t native = state->native_new.load(std::memory_order_relaxed);
  // The sum saturates: neither part is bounded by the other's range.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  std::int64_t total;
  if (web >= 0)
    total = native > static_cast<std::uint64_t>(max - web) ? max
                                                           : web + static_cast<std::int64_t>(native);
  else
    total = native > static_cast<std::uint64_t>(max) ? max + web  // web < 0: no overflow
                                                     : web + static_cast<std::int64_t>(native);
  std::int64_t shown = total > 0 ? total : 0;

  if (app.fw().window("main")) {
    if (total > 0)
      app.fw().badge().set_count(shown);
    else
      app.fw().badge().set_count(std::nullopt);
  }
  update_status_item_count(app, shown);
}

void update_status_item_count(core::App& app, std::int64_t shown) { tray::show_unread(app, shown); }

// A count from the page resets native_new, so the total becomes that count alone; a negative count
// is stored as zero.
void set_unread(core::App& app, std::int64_t count) {
  auto* state = app.state<PollState>();
  if (!state) return;
  state->web_unread.store(count > 0 ? count : 0, std::memory_order_relaxed);
  state->native_new.store(0, std::memory_order_relaxed);
  refresh_unread(app);
}

// Makes passes skip for HEARTBEAT_QUIET, moves the floor to the current wall time (never below
// zero) marked dirty for the next mail pass, and sets primed so that pass may announce.
void native_heartbeat(core::App& app) {
  auto* state = app.state<PollState>();
  if (!state) return;
  const auto now = app.clock().now();
  state->heartbeat.with_locked([&](std::optional<platform::MonoTime>& h) { h = now; });
  const std::int64_t now_ms = std::max<std::int64_t>(app.clock().wall_ms(), 0);
  state->floor.with_locked([&](Floor& f) { f = Floor{now_ms, true}; });
  state->primed.store(true, std::memory_order_relaxed);
}

}  // namespace poll

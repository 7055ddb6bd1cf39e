/*
 * Tests the poll pass run by poll::run_pass, the heartbeat and unread badge, note building, the
 * chat check and the background thread. A pass asks the chat endpoint first and then the mail
 * endpoint. The first answered pass only primes the seen set, and later passes announce fresh
 * items. PollState keeps the cursor, the heartbeat's one-shot floor and a doubling backoff between
 * passes. Each test drives a Bench whose fake clock and per-path replies decide what the service
 * answers and when.
 */
#include "poll/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "fakes/wait.h"
#include "poll_fixture.h"

namespace {

using mailtest::Bench;
using nlohmann::json;
using namespace std::chrono_literals;

// threadId and act are derived from the id, so every built item can yield a Thread.
json item(std::string id, std::string split = "Main", std::string from = "Ann",
          std::string subject = "Hi", std::string snippet = "") {
  return {{"account", "acc"}, {"id", id},       {"threadId", "t" + id}, {"from", from},
          {"subject", subject}, {"snippet", snippet}, {"split", split},   {"act", "A" + id}};
}

// The answer's now becomes the cursor that the next pass sends as since.
std::string answer(const std::vector<json>& items, bool preview = true, std::int64_t now = 1000) {
  return json{{"now", now}, {"preview", preview}, {"items", items}}.dump();
}

std::vector<json> items(int from, int to) {
  std::vector<json> out;
  for (int i = from; i < to; ++i) out.push_back(item(std::to_string(i)));
  return out;
}

class PollPass : public ::testing::Test {
 protected:
  // Chat answers an empty list by default, so the mail tests are not disturbed by chat.
  PollPass() { b.replies["/api/chat/conversations"] = {200, R"({"conversations":[]})"}; }
  poll::PassOutcome pass() { return poll::run_pass(b.app); }
  void mail(const std::string& body, int status = 200) { b.replies["/api/native/poll"] = {status, body}; }
  // Keeps only the mail requests, reduced to path and query, and drops the origin and any chat
  // calls.
  std::vector<std::string> mail_urls() {
    std::vector<std::string> out;
    for (const auto& r : b.requests())
      if (r.url.find("/api/native/poll") != std::string::npos) out.push_back(r.url.substr(Bench::origin().size()));
    return out;
  }
  Bench b;
};

TEST_F(PollPass, FirstAnsweredPassOnlyPrimes) {
  mail(answer(items(0, 5)));
  EXPECT_EQ(pass(), poll::PassOutcome::success);
  EXPECT_TRUE(b.banners().empty());
  EXPECT_TRUE(b.badge().empty());
  // All five items land in the seen set and now becomes the cursor, yet nothing is shown or
  // counted.
  EXPECT_EQ(b.state().seen.snapshot().size(), 5u);
  EXPECT_EQ(b.state().cursor, 1000);

  // Only item 5 is new, so there is one banner carrying its act token and a badge of one.
  mail(answer(items(0, 6), true, 2000));
  EXPECT_EQ(pass(), poll::PassOutcome::success);
  ASSERT_EQ(b.banners().size(), 1u);
  EXPECT_EQ(b.banners()[0].title, "Ann");
  EXPECT_EQ(b.banners()[0].action_type, "velsor.mail");  // one thread: Reply and Archive
  EXPECT_EQ(b.banners()[0].extras["act"], "A5");
  EXPECT_EQ(b.badge(), (std::vector<std::optional<std::int64_t>>{1}));
  // The first request has no since; the second sends the cursor from the first answer.
  EXPECT_EQ(mail_urls(), (std::vector<std::string>{"/api/native/poll", "/api/native/poll?since=1000"}));
}

TEST_F(PollPass, HeartbeatPrimesAndSetsTheFloorOnce) {
  // The heartbeat sets a dirty floor at the current wall time and counts as priming. The next pass
  // asks since the floor instead of the cursor and announces at once.
  poll::native_heartbeat(b.app);
  const std::int64_t floor = b.fw.fake_clock.wall_ms();
  b.fw.fake_clock.advance(60s);
  mail(answer(items(0, 1), true, floor + 5));
  EXPECT_EQ(pass(), poll::PassOutcome::success);
  EXPECT_EQ(b.banners().size(), 1u);  // announced at once
  // Success clears the dirty mark, so the floor is used once; the second pass asks since the
  // answer's now.
  EXPECT_FALSE(b.state().floor.snapshot().dirty);
  pass();
  EXPECT_EQ(mail_urls(), (std::vector<std::string>{"/api/native/poll?since=" + std::to_string(floor),
                                                   "/api/native/poll?since=" + std::to_string(floor + 5)}));
}

TEST_F(PollPass, FailedOrSignedOutPassKeepsTheFloorForTheNext) {
  // The cursor is set, but the dirty floor still wins in every request below.
  b.state().cursor = 5;
  poll::native_heartbeat(b.app);
  const std::string since = "/api/native/poll?since=" + std::to_string(b.fw.fake_clock.wall_ms());
  b.fw.fake_clock.advance(50s);
  mail("", 401);
  // A 401 is signed_out and a non-JSON body is failed; neither clears the floor, so all three
  // requests share the same since.
  EXPECT_EQ(pass(), poll::PassOutcome::signed_out);
  mail("not json");
  EXPECT_EQ(pass(), poll::PassOutcome::failed);
  EXPECT_TRUE(b.state().floor.snapshot().dirty);
  // Moves past the 120-second backoff that the failed pass started.
  b.fw.fake_clock.advance(120s);
  mail(answer({}));
  EXPECT_EQ(pass(), poll::PassOutcome::success);
  EXPECT_FALSE(b.state().floor.snapshot().dirty);
  EXPECT_EQ(mail_urls(), (std::vector<std::string>{since, since, since}));
}

TEST_F(PollPass, HeartbeatQuietsForFiftyWholeSeconds) {
  mail(answer({}));
  poll::native_heartbeat(b.app);
  // After a heartbeat, passes are skipped until 50 seconds have passed; at 49.9 s nothing is sent.
  b.fw.fake_clock.advance(49'900ms);
  EXPECT_EQ(pass(), poll::PassOutcome::skipped);
  EXPECT_TRUE(b.requests().empty());
  // At exactly 50 s the pass runs.
  b.fw.fake_clock.advance(100ms);
  EXPECT_EQ(pass(), poll::PassOutcome::success);
  EXPECT_EQ(b.requests().size(), 2u);  // chat, then mail
}

TEST_F(PollPass, SkipsWithoutOriginOrCookie) {
  mail(answer({}));
  b.window->view.url = "https://login.example.org/";
  EXPECT_EQ(pass(), poll::PassOutcome::skipped);
  b.window->view.url = Bench::origin() + "/";
  b.window->view.cookies.clear();
  EXPECT_EQ(pass(), poll::PassOutcome::skipped);
  EXPECT_TRUE(b.requests().empty());
}

TEST_F(PollPass, BackoffDoublesToTenMinutesAndResets) {
  // Captures stderr so each failing pass's single log line can be compared.
  auto failing_pass = [&] {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pass(), poll::PassOutcome::failed);
    return ::testing::internal::GetCapturedStderr();
  };
  auto line = [](int s) { return "new-mail check failed; trying again in " + std::to_string(s) + "s\n"; };
  mail("", 500);
  // Delays start at 120 s and double up to a cap of 600 s. One millisecond before a delay ends,
  // the pass is skipped; at its end the pass runs and fails again.
  for (int delay : {120, 240, 480, 600, 600}) {
    EXPECT_EQ(failing_pass(), line(delay));
    b.fw.fake_clock.advance(std::chrono::seconds(delay) - 1ms);
    EXPECT_EQ(pass(), poll::PassOutcome::skipped);
    b.fw.fake_clock.advance(1ms);
  }
  // Success clears the backoff, so a later transport failure starts again at 120 s.
  mail(answer({}));
  EXPECT_EQ(pass(), poll::PassOutcome::success);
  EXPECT_FALSE(b.state().backoff.snapshot());
  b.replies["/api/native/poll"].no_answer = true;
  EXPECT_EQ(failing_pass(), line(120));
}

TEST_F(PollPass, SignedOutLeavesTheBackoffAlone) {
  mail("", 401);
  ::testing::internal::CaptureStderr();
  // A 401 is not a failure: no backoff is set and nothing is logged.
  EXPECT_EQ(pass(), poll::PassOutcome::signed_out);
  EXPECT_FALSE(b.state().backoff.snapshot());

  mail("", 503);
  pass();
  auto before = *b.state().backoff.snapshot();
  // Advances by exactly the delay so that the next pass is allowed to run.
  b.fw.fake_clock.advance(before.delay);
  // A 401 with an error body is still signed out and leaves the running backoff's until and delay
  // unchanged.
  mail("{\"error\":\"x\"}", 401);
  EXPECT_EQ(pass(), poll::PassOutcome::signed_out);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "new-mail check failed; trying again in 120s\n");
  ASSERT_TRUE(b.state().backoff.snapshot());
  EXPECT_EQ(b.state().backoff.snapshot()->until, before.until);
  EXPECT_EQ(b.state().backoff.snapshot()->delay, before.delay);
}

TEST_F(PollPass, FailedMailboxesAreReportedAndItemsStillCount) {
  b.state().primed = true;
  // failed lists mailboxes that could not be read; the pass still succeeds and its items are
  // announced.
  mail(json{{"now", 1}, {"preview", false}, {"items", items(0, 1)}, {"failed", {"x", "y"}}}.dump());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(pass(), poll::PassOutcome::success);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "new-mail check: 2 mailbox(es) could not be read\n");
  EXPECT_EQ(b.banners().size(), 1u);
}

TEST_F(PollPass, SeenSetIsEmptiedPastFiveHundred) {
  // With 500 keys the set is kept, so items 0 to 2 are already seen and none is fresh. At 501 the
  // set is emptied first, so all three count as fresh.
  for (std::size_t n : {500u, 501u}) {
    Bench fresh_bench;
    auto& st = fresh_bench.state();
    for (std::size_t i = 0; i < n; ++i) st.seen.with_locked([&](auto& keys) { keys.insert("acc:" + std::to_string(i)); });
    auto answer_items = poll::read_answer(answer(items(0, 3)))->items;
    EXPECT_EQ(st.fresh(answer_items).size(), n == 500 ? 0u : 3u) << n;
  }
  // Of two items with the same key, only the first in answer order is fresh.
  auto repeated = poll::read_answer(answer({item("1", "A", "first"), item("1", "B", "second")}))->items;
  auto fresh = b.state().fresh(repeated);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]->from, "first");
}

TEST_F(PollPass, BadgeCountsOnlyBadgeItems) {
  b.state().primed = true;
  auto quiet = item("3");
  quiet["badge"] = false;
  // The badge shows the web count plus native new items: 5, then 7 after two badge items, since
  // the item with badge false is not counted.
  poll::set_unread(b.app, 5);
  mail(answer({item("1"), item("2"), quiet}));
  pass();
  poll::native_heartbeat(b.app);  // leaves the count alone
  // After the heartbeat, set_unread(3) shows 3, so the two native items no longer count.
  poll::set_unread(b.app, 3);
  // A negative count is stored as zero and clears the badge.
  poll::set_unread(b.app, -4);
  EXPECT_EQ(b.badge(), (std::vector<std::optional<std::int64_t>>{5, 7, 3, std::nullopt}));
  EXPECT_EQ(b.state().web_unread, 0);
}

TEST(PollUnread, SumSaturatesAndNeedsTheMainWindow) {
  Bench b;
  // The sum saturates at int64 max instead of wrapping.
  poll::set_unread(b.app, std::numeric_limits<std::int64_t>::max());
  b.state().native_new = std::numeric_limits<std::uint64_t>::max();
  poll::refresh_unread(b.app);
  EXPECT_EQ(b.badge().back(), std::numeric_limits<std::int64_t>::max());

  // Without a main window, set_unread sets no badge.
  fakes::FakeFramework fw;
  core::App app(fw);
  app.manage<poll::PollState>("poll::PollState");
  poll::set_unread(app, 4);
  EXPECT_TRUE(fw.fake_badge.counts.empty());
}

TEST(PollNotes, OneItemWithPreview) {
  struct Case {
    std::string from, subject, snippet, title, body;
  };
  // The title is the sender, falling back to a generic title. The body joins subject and snippet
  // with a newline, skipping empty parts, and falls back to a generic line.
  const Case cases[] = {
      {"Ann", "Hi", "there", "Ann", "Hi\nthere"},
      {"Ann", "Hi", "", "Ann", "Hi"},
      {"Ann", "", "there", "Ann", "there"},
      {"", "", "", "Velsor Inbox", "New message"},
  };
  for (const auto& c : cases) {
    auto a = poll::read_answer(answer({item("1", "Main", c.from, c.subject, c.snippet)}));
    // With preview, a single item becomes one note that keeps its Thread.
    auto notes = poll::build_notes({&a->items[0]}, true);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, c.title);
    EXPECT_EQ(notes[0].body, c.body);
    ASSERT_TRUE(notes[0].thread);
    EXPECT_EQ(notes[0].thread->threadId, "t1");
  }
}

TEST(PollNotes, GroupsBySplitInByteOrder) {
  auto a = poll::read_answer(answer({item("1", "b"), item("2", "B"), item("3", "a"), item("4", "a", "Bob"),
                                     item("5", "ab")}));
  std::vector<const poll::Item*> fresh;
  for (const auto& i : a->items) fresh.push_back(&i);
  // Without preview, notes are grouped by split in byte order, so "B" precedes "a" and "ab"
  // precedes "b".
  auto notes = poll::build_notes(fresh, false);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].body, "1 new in B");
  EXPECT_EQ(notes[1].body, "2 new in a");
  EXPECT_EQ(notes[2].body, "1 new in ab");
  EXPECT_EQ(notes[3].body, "1 new in b");
  EXPECT_EQ(notes[0].title, "Velsor Inbox");
  EXPECT_TRUE(notes[0].thread);   // a group of one keeps its thread, even without preview
  EXPECT_FALSE(notes[1].thread);  // two items: no actions

  auto with_preview = poll::build_notes({&a->items[2], &a->items[3]}, true);
  ASSERT_EQ(with_preview.size(), 1u);
  // With preview, a group note adds its sender list, but a group of two still has no Thread.
  EXPECT_EQ(with_preview[0].body, "2 new in a from Ann and Bob");
  EXPECT_FALSE(with_preview[0].thread);
}

TEST(PollNotes, SenderLists) {
  struct Case {
    std::vector<std::string> froms;
    std::string part;
  };
  // Empty senders are skipped and repeats are counted once, compared exactly so case matters. Up
  // to three distinct names are listed, and beyond that three names plus a count of the rest.
  const Case cases[] = {
      {{"", ""}, ""},
      {{"A", "A", ""}, " from A"},
      {{"A", "B", "A"}, " from A and B"},
      {{"A", "B", "C"}, " from A, B and C"},
      {{"A", "B", "C", "D"}, " from A, B, C and 1 more"},
      {{"A", "b", "B", "C", "a", "A"}, " from A, b, B and 2 more"},
  };
  for (const auto& c : cases) {
    std::vector<json> list;
    for (std::size_t i = 0; i < c.froms.size(); ++i) list.push_back(item(std::to_string(i), "S", c.froms[i]));
    auto a = poll::read_answer(answer(list));
    std::vector<const poll::Item*> group;
    for (const auto& i : a->items) group.push_back(&i);
    EXPECT_EQ(poll::sender_part(group), c.part);
  }
}

// --- chat ---

json convo(std::string id, std::optional<std::int64_t> last_at, std::string kind = "dm",
           bool muted = false, int unread = 1, std::string state = "active", std::string name = "Pat") {
  json c = {{"id", id}, {"kind", kind}, {"state", state}, {"unread", unread},
            {"muted", muted}, {"peer", {{"name", name}}}};
  // lastAt is left out when absent, so the conversations without a time can be tested.
  if (last_at) c["lastAt"] = *last_at;
  return c;
}

class ChatPass : public PollPass {
 protected:
  void chat(const std::vector<json>& list) {
    b.replies["/api/chat/conversations"] = {200, json{{"conversations", list}}.dump()};
  }
};

TEST_F(ChatPass, FirstPassFillsTheMapThenAnnouncesNewDirectMessages) {
  mail(answer({}));
  chat({convo("c1", 100), convo("c2", 100)});
  pass();
  EXPECT_TRUE(b.banners().empty());
  ASSERT_TRUE(b.state().chat.snapshot());
  EXPECT_EQ(b.state().chat.snapshot()->size(), 2u);

  chat({convo("c1", 101),                      // newer: announced
        convo("c2", 100),                      // unchanged
        convo("c3", 50, "DM"),                 // kind compared exactly
        convo("c4", 50, "dm", true),           // muted
        convo("c5", 50, "dm", false, 0),       // nothing unread
        convo("c6", std::nullopt),             // no time
        convo("c7", 1, "dm", false, 9, "request", "")});
  pass();
  auto shown = b.banners();
  // Only unmuted "dm" conversations with unread messages and a lastAt newer than the stored one,
  // or not stored before, are announced, so c1 and c7 pass.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Pat");
  EXPECT_EQ(shown[0].body, "New chat message");
  // A request with an empty peer name gets the generic title and a request line.
  EXPECT_EQ(shown[1].title, "Velsor Chat");
  EXPECT_EQ(shown[1].body, "Wants to chat");
  EXPECT_EQ(b.state().native_new, 2u);  // one each, whatever their unread counts
  EXPECT_EQ(b.badge().back(), 2);
  // A conversation without lastAt is not kept in the map.
  EXPECT_EQ(b.state().chat.snapshot()->count("c6"), 0u);
}

TEST_F(ChatPass, AfterAHeartbeatOnlyMessagesPastTheFloorAreNew) {
  mail(answer({}));
  poll::native_heartbeat(b.app);
  const std::int64_t floor = b.state().floor.snapshot().ms;
  b.fw.fake_clock.advance(50s);
  // With no map filled yet, the heartbeat's floor decides: a lastAt equal to the floor is old, and
  // one past it is new.
  chat({convo("old", floor), convo("new", floor + 1)});
  pass();
  ASSERT_EQ(b.banners().size(), 1u);
  EXPECT_EQ(b.state().native_new, 1u);
}

TEST_F(ChatPass, ChatFailuresAreSilentAndTheMailPassStillRuns) {
  // A server error, an answer without conversations, a 401 and no answer at all each leave the
  // chat map unset and set no backoff, and the mail pass still succeeds.
  for (auto reply : {mailtest::Reply{500, ""}, mailtest::Reply{200, "{}"}, mailtest::Reply{401, ""},
                     mailtest::Reply{0, "", true}}) {
    Bench fresh_bench;
    fresh_bench.replies["/api/chat/conversations"] = reply;
    fresh_bench.replies["/api/native/poll"] = {200, answer({})};
    EXPECT_EQ(poll::run_pass(fresh_bench.app), poll::PassOutcome::success);
    EXPECT_FALSE(fresh_bench.state().chat.snapshot());
    EXPECT_FALSE(fresh_bench.state().backoff.snapshot());
  }
}

// --- the thread ---

TEST(PollThread, WaitsTwentySecondsThenPassesEveryMinute) {
  // The thread runs for good: its bench is never destroyed.
  auto* b = new Bench;
  // Both endpoints answer 401, so each pass sends two requests and changes nothing.
  b->replies["/api/chat/conversations"] = {401, ""};
  b->replies["/api/native/poll"] = {401, ""};
  auto& clock = b->fw.fake_clock;
  auto wait_requests = [&](std::size_t n) {
    fakes::wait_until([&] { return b->requests().size() >= n; },
                      std::to_string(n) + " poll requests");
  };
  poll::start(b->app);
  // Waits until the thread sleeps on the fake clock before advancing it, so the advance cannot be
  // missed.
  clock.await_sleepers(1);
  // The first pass waits 20 s: nothing at 19.999 s, two requests at 20 s.
  clock.advance(19'999ms);
  EXPECT_TRUE(b->requests().empty());
  clock.advance(1ms);
  wait_requests(2);
  clock.await_sleepers(1);
  // After that a minute passes between passes, counted from when the thread sleeps again.
  clock.advance(59'999ms);
  EXPECT_EQ(b->requests().size(), 2u);
  clock.advance(1ms);
  wait_requests(4);
  EXPECT_EQ(b->requests().size(), 4u);
}

// Atomic because the watch thread increments it while the test thread reads it.
std::atomic<int> failing_announcements{0};
void announce_and_fail(core::App&, const poll::Note&) {
  ++failing_announcements;
  throw std::runtime_error("a fault while announcing");
}

TEST(PollThread, APassThatFailsDoesNotEndTheWatch) {
  auto* b = new Bench(announce_and_fail);  // runs for good, as above
  failing_announcements = 0;  // an earlier run's thread sleeps for good on its own clock
  b->replies["/api/chat/conversations"] = {401, ""};
  b->replies["/api/native/poll"] = {200, answer(items(0, 1))};
  // Primed, so the single item is announced and the announcer throws.
  b->state().primed = true;
  auto& clock = b->fw.fake_clock;
  ::testing::internal::CaptureStderr();
  poll::start(b->app);
  clock.await_sleepers(1);
  clock.advance(20s);
  // The throw must not end the thread: it sleeps again, and the next pass runs a minute later.
  fakes::wait_until([] { return failing_announcements >= 1; }, "the failing announcement");
  // The thread reaches its next wait and asks again a minute later.
  clock.await_sleepers(1);
  clock.advance(60s);
  fakes::wait_until([&] { return b->requests().size() >= 4; }, "the next pass's requests");
  ::testing::internal::GetCapturedStderr();
  // The item stays seen despite the throw, so the second pass announces nothing.
  EXPECT_EQ(failing_announcements, 1);  // the item was seen once; the next pass is quiet
}

}  // namespace

/*
 * Tests the rich mail banners: their two button categories, when a mail note goes out rich or
 * falls back to plain, and what each button press leads to. The Rich fixture builds a Bench,
 * registers the plain actions and then installs the rich ones, and press() fires a rich response
 * carrying a thread under "d". decide() is checked alone as a table from action, thread, text and
 * lock state to a Step. The fixture tests then follow the same presses through to banners, window
 * calls, page events and service requests. Action threads answer on their own, so tests that reach
 * the service wait with eventually() before reading what was recorded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mailbanner/delegate.h"
#include "mailbanner/plain.h"
#include "mailbanner/rich.h"
#include "poll_fixture.h"

namespace {

using mailtest::Bench;
using nlohmann::json;
namespace step = mailbanner::step;

// Concatenates n copies of s, so strings can be built by character count; one "\xC3\xA9" copy is
// two bytes but one character.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// THREAD carries every token (act, rep, ra, tr); BARE has only act, so the paths that need the
// other tokens can be tested without them. The last field is the all flag.
const poll::Thread THREAD{"me@x.test", "t7", "ACT", "REP", "RA", "TR", false};
const poll::Thread BARE{"me@x.test", "t8", "ACT", std::nullopt, std::nullopt, std::nullopt, false};

// The action threads report with a banner or a request; wait for it, with a bound far beyond
// what they need.
template <class F>
bool eventually(F done) {
  // Polls about once a millisecond for at most 20000 rounds, roughly 20 s, then checks done() once
  // more so that a condition met during the last sleep still counts.
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

class Rich : public ::testing::Test {
 protected:
  // Plain actions are registered before install(), so the plain action type already exists when
  // the rich categories are added; TwoCategoriesOfSixActions checks that the two stay apart.
  Rich() {
    mailbanner::register_plain_actions(b.app);
    mailbanner::install(b.app);
  }
  // Fires a rich response as the platform would: the action id, extras holding the thread's JSON
  // under "d", and the typed text, which is absent for buttons without a text field.
  void press(std::string action, const poll::Thread& thread = THREAD, std::optional<std::string> text = std::nullopt) {
    b.fw.fake_notifications.fire_rich({std::move(action), {{"d", thread.to_json()}}, std::move(text)});
  }
  std::vector<std::string> window_calls() { return b.window->calls(); }
  Bench b;
};

TEST_F(Rich, TwoCategoriesOfSixActions) {
  auto& n = b.fw.fake_notifications;
  ASSERT_EQ(n.categories.size(), 2u);
  EXPECT_EQ(n.categories[0].first, "velsor.mail");
  EXPECT_EQ(n.categories[1].first, "velsor.mail.all");
  EXPECT_TRUE(n.delegate);
  EXPECT_TRUE(mailbanner::rich_ready(b.app));
  // The plain type of the same name is registered apart, unchanged.
  ASSERT_EQ(n.action_types.size(), 1u);
  EXPECT_EQ(n.action_types[0].second.size(), 2u);

  struct Row {
    std::string id, title;
    bool foreground, destructive;
  };
  // Rows for the single-recipient category; the reply-all one differs only in its first two rows,
  // so it is copied and patched below.
  const std::vector<Row> one = {{"velsor.reply", "Quick Reply", false, false},
                                {"velsor.replyopen", "Reply", true, false},
                                {"velsor.forward", "Forward", true, false},
                                {"velsor.archive", "Mark Done", false, false},
                                {"velsor.remind", "Remind Me", true, false},
                                {"velsor.trash", "Trash", false, true}};
  std::vector<Row> all = one;
  all[0] = {"velsor.replyall", "Quick Reply All", false, false};
  all[1] = {"velsor.replyallopen", "Reply All", true, false};
  // Index 0 is the "velsor.mail" category with placeholder "Reply", index 1 the reply-all one. In
  // each, only the first action takes text, with a "Send" button.
  for (auto [index, rows, placeholder] : {std::tuple{0, one, "Reply"}, {1, all, "Reply all"}}) {
    const auto& actions = n.categories[index].second;
    ASSERT_EQ(actions.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(actions[i].id, rows[i].id);
      EXPECT_EQ(actions[i].title, rows[i].title);
      EXPECT_EQ(actions[i].foreground, rows[i].foreground) << rows[i].id;
      EXPECT_EQ(actions[i].destructive, rows[i].destructive) << rows[i].id;
      EXPECT_FALSE(actions[i].authentication);
      EXPECT_EQ(actions[i].text_input, i == 0);
    }
    EXPECT_EQ(actions[0].text_button, "Send");
    EXPECT_EQ(actions[0].text_placeholder, placeholder);
  }
}

TEST_F(Rich, MailNotesWithAThreadGoOutRich) {
  // 250 two-byte characters and 1500 bytes: the banner keeps 200 characters (400 bytes) of the
  // title and 1000 of the body, so the cut counts characters.
  poll::Note note{repeat("\xC3\xA9", 250), repeat("b", 1500), BARE};
  mailbanner::show(b.app, note);
  poll::Thread all = THREAD;
  all.all = true;
  mailbanner::show(b.app, poll::Note{"T", "B", all});
  auto shown = b.banners();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].rich);
  EXPECT_EQ(shown[0].title, repeat("\xC3\xA9", 200));
  EXPECT_EQ(shown[0].body, repeat("b", 1000));
  EXPECT_EQ(shown[0].category, "velsor.mail");
  EXPECT_EQ(shown[0].action_type, "");
  EXPECT_EQ(shown[0].thread_identifier, "me@x.test:t8");
  // The thread is stored as a JSON string under "d"; BARE's missing tokens are left out rather
  // than written as null.
  EXPECT_EQ(shown[0].extras, (json{{"d", R"({"account":"me@x.test","threadId":"t8","act":"ACT","all":false})"}}));
  EXPECT_EQ(shown[1].category, "velsor.mail.all");
  EXPECT_EQ(shown[1].extras["d"],
            R"({"account":"me@x.test","threadId":"t7","act":"ACT","rep":"REP","ra":"RA","tr":"TR","all":true})");
}

TEST_F(Rich, PlainWhereRichCannotGo) {
  // A note without a thread has no buttons to offer and goes plain.
  mailbanner::show(b.app, poll::Note{"3 new", "in Main", std::nullopt});
  // Once locked, even a note with a thread goes plain, and its title and body are replaced by
  // generic text.
  b.set_locked(true);
  mailbanner::show(b.app, poll::Note{"Secret", "Body", THREAD});
  auto shown = b.banners();
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& banner : shown) EXPECT_FALSE(banner.rich);
  EXPECT_EQ(shown[1].title, "Velsor Inbox");
  EXPECT_EQ(shown[1].body, "You have a new notification");

  // Not installed: the plain mail banner with its own two actions.
  Bench bare;
  // A Bench without install() never set up rich banners, so the note goes plain with the
  // "velsor.mail" action type.
  mailbanner::show(bare.app, poll::Note{"T", "B", THREAD});
  ASSERT_EQ(bare.banners().size(), 1u);
  EXPECT_FALSE(bare.banners()[0].rich);
  EXPECT_EQ(bare.banners()[0].action_type, "velsor.mail");
}

TEST_F(Rich, ABannerThatMissesFallsBackToPlain) {
  // no_actions falls back silently, while failed also writes one line to stderr. Either way the
  // rich attempt is recorded first and the plain banner second, with the same title.
  for (auto [miss, line] : {std::pair{platform::RichMiss::no_actions, ""},
                            {platform::RichMiss::failed, "notification could not be shown the new way; using the old one\n"}}) {
    b.clear();
    b.fw.fake_notifications.rich_miss = miss;
    ::testing::internal::CaptureStderr();
    mailbanner::show(b.app, poll::Note{"T", "B", THREAD});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    auto shown = b.banners();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].rich);
    EXPECT_FALSE(shown[1].rich);
    EXPECT_EQ(shown[1].title, "T");
    EXPECT_EQ(shown[1].action_type, "velsor.mail");
  }
}

TEST(RichDecide, ActionTable) {
  auto unsent = [](std::string text, bool all = false) { return mailbanner::Unsent{"me@x.test", "t7", text, all}; };
  struct Case {
    std::string action;
    poll::Thread thread;
    std::optional<std::string> text;
    bool locked;
    mailbanner::Step step;
  };
  // Replies are trimmed of white space of several kinds at both ends; a reply that trims to
  // nothing, or has no text, is Nothing even when locked. Action ids are case-sensitive.
  const Case cases[] = {
      // Opening the thread is never refused.
      {"velsor.replyopen", THREAD, std::nullopt, false, step::Open{"reply", false}},
      {"velsor.replyopen", THREAD, std::nullopt, true, step::Open{"reply", false}},
      {"velsor.replyallopen", THREAD, std::nullopt, false, step::Open{"replyAll", false}},
      {"velsor.replyallopen", BARE, std::nullopt, true, step::Open{"replyAll", false}},
      {"velsor.forward", THREAD, std::nullopt, false, step::Open{"forward", false}},
      {"velsor.forward", THREAD, std::nullopt, true, step::Open{"forward", false}},
      {"velsor.remind", THREAD, std::nullopt, false, step::Open{std::nullopt, true}},
      {"velsor.remind", THREAD, std::nullopt, true, step::Open{std::nullopt, true}},
      {"velsor.archive", THREAD, std::nullopt, false, step::Done{"ACT"}},
      {"velsor.archive", THREAD, std::nullopt, true, step::Notify{"Unlock Velsor Inbox to mark it done.", true}},
      {"velsor.trash", THREAD, std::nullopt, false, step::Trash{"TR"}},
      {"velsor.trash", THREAD, std::nullopt, true, step::Notify{"Unlock Velsor Inbox to move it to Trash.", true}},
      // The missing token is tested before the lock.
      {"velsor.trash", BARE, std::nullopt, true,
       step::Notify{"Couldn't move it to Trash. Open Velsor Inbox to try again.", false}},
      {"velsor.reply", THREAD, " \n\t Thanks!\xE3\x80\x80\n", false, step::Reply{"REP", "Thanks!", unsent("Thanks!")}},
      {"velsor.replyall", THREAD, "All of you", false, step::Reply{"RA", "All of you", unsent("All of you", true)}},
      {"velsor.reply", THREAD, " \n ", false, step::Nothing{}},
      {"velsor.reply", THREAD, std::nullopt, false, step::Nothing{}},
      {"velsor.reply", BARE, "hi", false, step::Unsent{unsent("hi"), "Your reply wasn't sent."}},
      {"velsor.replyall", THREAD, "hi", true, step::Unsent{unsent("hi", true), "Unlock Velsor Inbox to send it."}},
      {"velsor.reply", BARE, "  ", true, step::Nothing{}},
      {"VELSOR.ARCHIVE", THREAD, std::nullopt, false, step::Nothing{}},
      {"dismissed", THREAD, std::nullopt, false, step::Nothing{}},
  };
  for (const auto& c : cases) {
    poll::Thread thread = c.thread;
    // Every case runs on thread t7, so BARE's own t8 is overwritten and the Unsent records built
    // by unsent() match.
    thread.threadId = "t7";
    EXPECT_TRUE(mailbanner::decide(c.action, thread, c.text, c.locked) == c.step) << c.action << " locked " << c.locked;
  }

  // A long reply is sent whole; only the kept copy is cut.
  auto long_reply = mailbanner::decide("velsor.reply", THREAD, repeat("\xC3\xA9", 7000), false);
  const auto& reply = std::get<step::Reply>(long_reply);
  EXPECT_EQ(reply.text, repeat("\xC3\xA9", 7000));
  EXPECT_EQ(reply.unsent.text, repeat("\xC3\xA9", 5000));
}

TEST_F(Rich, ClicksOpenTheThreadOrTheUnsentReply) {
  // A plain tap brings the window forward with show, unminimize and focus, and emits an open event
  // for the thread in "d".
  press("tap");
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  // With all set, the open event from a "u" extra gets mode replyAll besides reply and text.
  b.fw.fake_notifications.fire_rich({"tap", {{"u", mailbanner::Unsent{"a", "t", "draft", true}.to_json()}}, {}});
  // Unknown keys are ignored, and a missing all leaves the event with no mode.
  b.fw.fake_notifications.fire_rich({"tap", {{"u", R"({"account":"a","threadId":"t","text":"x","extra":1})"}}, {}});
  // Neither a thread nor a reply: only the window.
  for (json extras : {json{{"d", json{{"account", "a"}}}}, json{{"d", "{not json"}}, json{{"u", "{}"}}, json::object()})
    b.fw.fake_notifications.fire_rich({"tap", extras, {}});
  // Seven taps, each bringing the window forward: 7 × 3 = 21 calls, though only three carried a
  // usable thread or reply.
  EXPECT_EQ(window_calls().size(), 21u);
  auto events = b.events();
  ASSERT_EQ(events.size(), 3u);
  // dump() writes keys in sorted order, since nlohmann's default object is ordered, so these
  // strings can be compared whole.
  EXPECT_EQ(events[0].dump(), R"({"account":"me@x.test","threadId":"t7","type":"open"})");
  EXPECT_EQ(events[1].dump(), R"({"account":"a","mode":"replyAll","reply":true,"text":"draft","threadId":"t","type":"open"})");
  EXPECT_EQ(events[2].dump(), R"({"account":"a","reply":true,"text":"x","threadId":"t","type":"open"})");
}

TEST_F(Rich, OpeningButtonsWorkLockedOrNot) {
  b.set_locked(true);
  // The lock never refuses an opening action: each gives an open event and three window calls, 4 ×
  // 3 = 12.
  for (const char* action : {"velsor.replyopen", "velsor.replyallopen", "velsor.forward", "velsor.remind"}) press(action);
  // No thread: nothing at all.
  b.fw.fake_notifications.fire_rich({"velsor.forward", {{"d", 5}}, {}});
  auto events = b.events();
  // The fifth press, whose "d" is the number 5, adds neither an event nor a window call.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].dump(), R"({"account":"me@x.test","mode":"reply","threadId":"t7","type":"open"})");
  EXPECT_EQ(events[1]["mode"], "replyAll");
  EXPECT_EQ(events[2]["mode"], "forward");
  EXPECT_EQ(events[3].dump(), R"({"account":"me@x.test","remind":true,"threadId":"t7","type":"open"})");
  EXPECT_EQ(window_calls().size(), 12u);
  EXPECT_TRUE(b.banners().empty());
}

TEST_F(Rich, LockedRefusalsSendNothing) {
  b.set_locked(true);
  press("velsor.archive");
  press("velsor.trash");
  press("velsor.reply", THREAD, "hello");
  EXPECT_TRUE(b.requests().empty());
  auto shown = b.banners();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Velsor Inbox");
  EXPECT_EQ(shown[0].body, "Unlock Velsor Inbox to mark it done.");
  EXPECT_EQ(shown[1].body, "Unlock Velsor Inbox to move it to Trash.");
  // The refused reply is kept in its banner, whose text says only why.
  EXPECT_EQ(shown[2].title, "Reply not sent");
  // The body gives only the reason and " Click to finish it."; the text itself travels in the "u"
  // extra, from which a tap restores it.
  EXPECT_EQ(shown[2].body, "Unlock Velsor Inbox to send it. Click to finish it.");
  EXPECT_EQ(shown[2].extras, (json{{"u", R"({"account":"me@x.test","threadId":"t7","text":"hello","all":false})"}}));
}

TEST_F(Rich, MailChangingButtonsReachTheService) {
  // A 204 with an empty body is a success for archive and shows no banner, so the first wait is on
  // the request count rather than on banners.
  b.replies["/api/notify/action"] = {204, ""};
  b.replies["/api/notify/trash"] = {200, "{}"};
  b.replies["/api/notify/reply"] = {200, "{}"};
  press("velsor.archive");
  ASSERT_TRUE(eventually([&] { return b.requests().size() == 1; }));
  press("velsor.trash");
  ASSERT_TRUE(eventually([&] { return b.banners().size() == 1; }));
  press("velsor.reply", THREAD, "  On my way \n");
  ASSERT_TRUE(eventually([&] { return b.banners().size() == 2; }));
  auto sent = b.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, Bench::origin() + "/api/notify/action");
  EXPECT_EQ(sent[0].body, R"({"token":"ACT"})");
  EXPECT_EQ(sent[1].url, Bench::origin() + "/api/notify/trash");
  EXPECT_EQ(sent[1].body, R"({"token":"TR"})");
  EXPECT_EQ(sent[2].url, Bench::origin() + "/api/notify/reply");
  // Parsed before comparing, so the key order of the request body does not matter; the text
  // arrives trimmed.
  EXPECT_EQ(json::parse(sent[2].body), (json{{"text", "On my way"}, {"token", "REP"}}));
  auto shown = b.banners();
  EXPECT_EQ(shown[0].title, "Moved to Trash");
  EXPECT_EQ(shown[0].body, "It stays in Trash for 30 days.");
  EXPECT_EQ(shown[1].title, "Reply sent");
  EXPECT_EQ(shown[1].body, "Your reply is on its way.");
}

TEST_F(Rich, FailuresBecomeBannersAndAFailedReplyIsKept) {
  // The "error" text of each 400 body becomes the banner's body.
  b.replies["/api/notify/action"] = {400, R"({"error":"Already done."})"};
  b.replies["/api/notify/trash"] = {400, R"({"error":"Gone."})"};
  b.replies["/api/notify/reply"] = {400, R"({"error":"Your reply wasn't sent."})"};
  press("velsor.archive");
  ASSERT_TRUE(eventually([&] { return b.banners().size() == 1; }));
  press("velsor.trash");
  ASSERT_TRUE(eventually([&] { return b.banners().size() == 2; }));
  press("velsor.replyall", THREAD, repeat("w", 7000));
  ASSERT_TRUE(eventually([&] { return b.banners().size() == 3; }));
  auto shown = b.banners();
  EXPECT_EQ(shown[0].body, "Already done.");
  EXPECT_EQ(shown[1].body, "Gone.");
  EXPECT_EQ(shown[2].title, "Reply not sent");
  EXPECT_EQ(shown[2].body, "Your reply wasn't sent. Click to finish it.");
  EXPECT_TRUE(shown[2].rich);
  // The unsent banner is rich but has no category, so it shows no buttons; only a tap reopens it.
  EXPECT_EQ(shown[2].category, "");  // no buttons
  EXPECT_EQ(json::parse(b.requests().back().body)["text"], repeat("w", 7000));

  // Its click reopens the reply for all with the text kept.
  b.fw.fake_notifications.fire_rich({"tap", shown[2].extras, {}});
  ASSERT_EQ(b.events().size(), 1u);
  EXPECT_EQ(b.events()[0], (json{{"account", "me@x.test"}, {"mode", "replyAll"}, {"reply", true},
                                 {"text", repeat("w", 5000)}, {"threadId", "t7"}, {"type", "open"}}));
}

TEST_F(Rich, NothingForBlankRepliesAndOtherActions) {
  press("velsor.reply", THREAD, " \n\t ");
  press("velsor.reply", THREAD, std::nullopt);
  // Neither "dismissed" nor an unknown id matches an action.
  press("dismissed");
  press("velsor.unknown");
  EXPECT_TRUE(b.banners().empty());
  EXPECT_TRUE(b.events().empty());
  EXPECT_TRUE(b.requests().empty());
  // Not even the window is touched, since none of these is a tap.
  EXPECT_TRUE(window_calls().empty());
}

TEST(RichUnsent, BodyAndThePlainPathKeepTheReply) {
  // The suffix " Click to finish it." is added, but the body stays within 1000 characters: a
  // 1000-character reason gets none of it, and 991 characters leave room for just the 9 of " Click
  // to".
  EXPECT_EQ(mailbanner::unsent_body("Your reply wasn't sent."), "Your reply wasn't sent. Click to finish it.");
  EXPECT_EQ(mailbanner::unsent_body(std::string(1000, 'm')), std::string(1000, 'm'));
  EXPECT_EQ(mailbanner::unsent_body(std::string(991, 'm')), std::string(991, 'm') + " Click to");

  // No rich banners (or a server without them): the plain banner carries the reply, and its
  // click reopens it.
  for (bool installed : {false, true}) {
    // Whether install() never ran, or ran but rich_miss is no_actions, show_unsent must end on a
    // plain banner whose plain tap (fire, not fire_rich) reopens the reply.
    Bench b;
    mailbanner::register_plain_actions(b.app);
    if (installed) {
      mailbanner::install(b.app);
      b.fw.fake_notifications.rich_miss = platform::RichMiss::no_actions;
    }
    mailbanner::Unsent unsent{"me@x.test", "t7", "my words", false};
    mailbanner::show_unsent(b.app, unsent, "Your reply wasn't sent.");
    auto plain = b.banners().back();
    EXPECT_FALSE(plain.rich);
    EXPECT_EQ(plain.title, "Reply not sent");
    b.fw.fake_notifications.fire({"tap", plain.extras, {}});
    ASSERT_EQ(b.events().size(), 1u) << installed;
    EXPECT_EQ(b.events()[0].dump(), R"({"account":"me@x.test","reply":true,"text":"my words","threadId":"t7","type":"open"})");
  }
}

TEST(RichUnsent, RecordsReadBack) {
  struct Case {
    std::string json;
    std::optional<mailbanner::Unsent> unsent;
  };
  const Case cases[] = {
      {R"( {"account":"a","threadId":"t","text":"x"} )", mailbanner::Unsent{"a", "t", "x", false}},
      {R"({"account":"a","threadId":"t","text":"x","all":true,"more":[1]})", mailbanner::Unsent{"a", "t", "x", true}},
      {R"({"account":"a","threadId":"t"})", std::nullopt},
      {R"({"account":"a","threadId":"t","text":5})", std::nullopt},
      {R"({"account":"a","threadId":"t","text":"x","all":"yes"})", std::nullopt},
      {R"({"account":"a","threadId":"t","text":"x"} trailing)", std::nullopt},
  };
  // Surrounding space and extra keys are accepted and all defaults to false; a missing or
  // non-string text, a non-bool all, or trailing text gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(mailbanner::Unsent::parse(c.json), c.unsent) << c.json;
  // parse_thread round-trips THREAD, and a null token reads as absent, while a missing act or a
  // token of the wrong type rejects the whole thread.
  EXPECT_EQ(mailbanner::parse_thread(THREAD.to_json()), THREAD);
  EXPECT_EQ(mailbanner::parse_thread(R"({"account":"a","threadId":"t","act":"A","rep":null})"),
            (poll::Thread{"a", "t", "A", std::nullopt, std::nullopt, std::nullopt, false}));
  EXPECT_FALSE(mailbanner::parse_thread(R"({"account":"a","threadId":"t"})"));
  EXPECT_FALSE(mailbanner::parse_thread(R"({"account":"a","threadId":"t","act":"A","tr":1})"));
}

}  // namespace

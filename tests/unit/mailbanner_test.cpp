/*
 * Checks the plain notification path. cut shortens UTF-8 text to a count of characters. The notify
 * functions limit title and body and mask both while the app is locked. Mail notes with a thread
 * carry a velsor.mail action type and extras, and register_plain_actions wires the Reply and
 * Archive buttons and taps to the service, the window and the page. Each test builds a
 * mailtest::Bench, whose fake framework records banners, requests, page events and window calls.
 */
#include "mailbanner/plain.h"

#include <gtest/gtest.h>

#include "poll_fixture.h"

namespace {

using mailtest::Bench;
using nlohmann::json;

// Concatenates n copies of s; an n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MailbannerCut, CutsOnCharacters) {
  struct Case {
    std::string text;
    std::size_t chars;
    std::string cut;
  };
  // chars counts characters, not bytes. 1200 repeats of a two-byte sequence cut to 1000 repeats,
  // and a four-byte sequence counts once. Each bad or truncated byte becomes a three-byte
  // replacement sequence counting as one character, so two bad bytes plus "ab" cut at 3 keep only
  // "a", while the three-byte surrogate sequence becomes a single replacement.
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {repeat("\xC3\xA9", 1200), 1000, repeat("\xC3\xA9", 1000)},
      {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xE2\x82", 5, "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD"},  // a truncated tail
      {"\xFF\xFE" "ab", 3, "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
      {"\xED\xA0\x80", 1, "\xEF\xBF\xBD"},  // a surrogate is not a character
  };
  for (const auto& c : cases) EXPECT_EQ(mailbanner::cut(c.text, c.chars), c.cut);
}

// Titles stop at 200 characters and bodies at 1000, and a command notice given no body leaves body
// unset. While locked, title and body both become the fixed masked text, but notify_unmasked shows
// its text as given. None of these banners carries an action type or extras.
TEST(MailbannerPlain, NotifyUserLimitsAndMasks) {
  Bench b;
  mailbanner::notify_command(b.app, std::string(300, 't'), std::nullopt);
  mailbanner::notify_user(b.app, "T", repeat("\xC3\xA9", 1200));
  b.set_locked(true);
  mailbanner::notify_command(b.app, "Secret", std::nullopt);
  mailbanner::notify_user(b.app, "Secret", "body");
  mailbanner::notify_unmasked(b.app, "Velsor Inbox", "Unlock");
  auto shown = b.banners();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0].title, std::string(200, 't'));
  EXPECT_FALSE(shown[0].body);
  EXPECT_EQ(shown[1].body, repeat("\xC3\xA9", 1000));
  for (int i : {2, 3}) {
    EXPECT_EQ(shown[i].title, "Velsor Inbox");
    EXPECT_EQ(shown[i].body, "You have a new notification");
  }
  EXPECT_EQ(shown[4].title, "Velsor Inbox");
  EXPECT_EQ(shown[4].body, "Unlock");
  for (const auto& banner : shown) {
    EXPECT_EQ(banner.action_type, "");
    EXPECT_TRUE(banner.extras.empty());
  }
}

TEST(MailbannerPlain, FailureIsOneLine) {
  Bench b;
  // The fake refuses the banner, and the failure surfaces as exactly one stderr line carrying the
  // error text.
  b.fw.fake_notifications.fail = true;
  ::testing::internal::CaptureStderr();
  mailbanner::notify_user(b.app, "T", "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "notification failed: server gone\n");
}

TEST(MailbannerPlain, MailNoteWithThreadGetsActionsUnlessLocked) {
  // The note has a thread and a 250-character title. Unlocked, it gets the action type plus the
  // thread's account, id and act token as extras. A note without a thread gets neither. While
  // locked, the masked text replaces the note and the actions are dropped.
  poll::Note note{std::string(250, 'n'), "", poll::Thread{"acc", "t1", "A", "R", std::nullopt, std::nullopt, false}};
  Bench b;
  mailbanner::notify_mail_plain(b.app, note);
  mailbanner::notify_mail_plain(b.app, poll::Note{"3 new", "in Main", std::nullopt});
  b.set_locked(true);
  mailbanner::notify_mail_plain(b.app, note);
  auto shown = b.banners();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, std::string(200, 'n'));
  EXPECT_EQ(shown[0].body, "");  // set even when empty
  EXPECT_EQ(shown[0].action_type, "velsor.mail");
  EXPECT_EQ(shown[0].extras, (json{{"account", "acc"}, {"threadId", "t1"}, {"act", "A"}}));
  EXPECT_EQ(shown[1].title, "3 new");
  EXPECT_EQ(shown[1].action_type, "");
  EXPECT_EQ(shown[2].title, "Velsor Inbox");
  EXPECT_EQ(shown[2].body, "You have a new notification");
  EXPECT_EQ(shown[2].action_type, "");
  EXPECT_TRUE(shown[2].extras.empty());
}

class MailActions : public ::testing::Test {
 protected:
  // Registration runs in the constructor, so each test starts with the action type and the
  // listener in place and recorded on the fake.
  MailActions() { mailbanner::register_plain_actions(b.app); }
  // Fires an event as the registered listener would receive it; the default extras are the ones a
  // mail banner carries.
  void press(std::string action, json extras = {{"account", "acc"}, {"threadId", "t1"}, {"act", "A"}}) {
    b.fw.fake_notifications.fire(platform::BannerEvent{std::move(action), std::move(extras), std::nullopt});
  }
  std::vector<std::string> window_calls() { return b.window->calls(); }
  Bench b;
};

TEST_F(MailActions, RegistersTheTypeThenTheListener) {
  auto& n = b.fw.fake_notifications;
  ASSERT_EQ(n.action_types.size(), 1u);
  EXPECT_EQ(n.action_types[0].first, "velsor.mail");
  const auto& actions = n.action_types[0].second;
  // Reply brings the app forward, while Archive works in the background; no action is destructive,
  // needs authentication or takes text input.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].id, "reply");
  EXPECT_EQ(actions[0].title, "Reply");
  EXPECT_TRUE(actions[0].foreground);
  EXPECT_EQ(actions[1].id, "archive");
  EXPECT_EQ(actions[1].title, "Archive");
  EXPECT_FALSE(actions[1].foreground);
  for (const auto& a : actions) EXPECT_FALSE(a.destructive || a.authentication || a.text_input);
  EXPECT_EQ(n.listeners.size(), 1u);
}

TEST_F(MailActions, ArchiveMarksDoneAndReportsOnlyFailures) {
  // Archive posts the note's act token to the service. A 204 answer shows nothing; only a failing
  // answer shows its error text, in a banner with the plain app title. The page gets no event
  // either way.
  b.replies["/api/notify/action"] = {204, ""};
  press("archive");
  auto sent = b.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, Bench::origin() + "/api/notify/action");
  EXPECT_EQ(sent[0].body, R"({"token":"A"})");
  EXPECT_TRUE(b.banners().empty());

  b.replies["/api/notify/action"] = {400, R"({"error":"Already done."})"};
  press("archive");
  ASSERT_EQ(b.banners().size(), 1u);
  EXPECT_EQ(b.banners()[0].title, "Velsor Inbox");
  EXPECT_EQ(b.banners()[0].body, "Already done.");
  EXPECT_TRUE(b.events().empty());
}

TEST_F(MailActions, ArchiveWhileLockedAsksToUnlockUnmasked) {
  // While locked, archive sends no request and asks to unlock in plain text rather than the masked
  // wording.
  b.set_locked(true);
  press("archive");
  EXPECT_TRUE(b.requests().empty());
  ASSERT_EQ(b.banners().size(), 1u);
  EXPECT_EQ(b.banners()[0].title, "Velsor Inbox");
  EXPECT_EQ(b.banners()[0].body, "Unlock Velsor Inbox to mark it done.");
}

TEST_F(MailActions, ReplyOpensTheThreadInThePage) {
  press("reply");
  // Reply brings the window forward, then queues an open event for the page with reply set.
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  ASSERT_EQ(b.events().size(), 1u);
  EXPECT_EQ(b.events()[0].dump(), R"({"account":"acc","reply":true,"threadId":"t1","type":"open"})");
}

TEST_F(MailActions, TapShowsTheWindowAndOpensAThreadWhenThereIsOne) {
  press("tap");
  press("tap", json::object());  // a chat or masked banner
  press("tap", nullptr);         // a banner the service no longer knows
  // Each tap brings the window forward with the same three calls, so three taps make nine, but
  // only the tap with thread extras queues an open event.
  EXPECT_EQ(window_calls().size(), 9u);
  ASSERT_EQ(b.events().size(), 1u);
  EXPECT_EQ(b.events()[0].dump(), R"({"account":"acc","threadId":"t1","type":"open"})");
}

TEST_F(MailActions, MissingOrWrongExtrasDoNothing) {
  // Empty or non-string fields, and action ids that differ by case or prefix, are ignored: there
  // is no request, banner, event or window call.
  press("archive", {{"account", "acc"}, {"threadId", "t1"}, {"act", ""}});
  press("archive", {{"act", 5}});
  press("reply", {{"account", "acc"}, {"threadId", ""}});
  press("reply", {{"account", 1}, {"threadId", "t1"}});
  press("velsor.reply");
  press("ARCHIVE");
  EXPECT_TRUE(b.requests().empty());
  EXPECT_TRUE(b.banners().empty());
  EXPECT_TRUE(b.events().empty());
  EXPECT_TRUE(window_calls().empty());
}

}  // namespace

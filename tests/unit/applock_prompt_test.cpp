/*
 * Checks applock::ask, which shows the authenticator's prompt for a reason and turns its outcome
 * into true, false or an error text, using a scripted fake authenticator and fake clock. Every
 * case also checks that the lock state's prompting flag is clear once ask returns, even after the
 * prompt throws. A second ask while a prompt is open answers false without reaching the
 * authenticator.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "applock/prompt.h"
#include "fakes/fake_framework.h"

namespace {

using Kind = platform::AuthOutcome::Kind;
using Answer = std::expected<bool, std::string>;

struct Prompt : ::testing::Test {
  bool prompting() {
    return state.fields.snapshot().prompting;
  }
  Answer ask(std::string_view reason = "unlock your mailbox") {
    return applock::ask(app, state, reason);
  }
  fakes::FakeFramework fw;
  fakes::FakeAuthenticator& auth = fw.fake_authenticator;
  core::App app{fw};
  applock::LockState state{applock::Config{true, 5}, fw.fake_clock.now()};
};

struct Mapping {
  platform::AuthOutcome outcome;
  Answer answer;
};

TEST_F(Prompt, OutcomesBecomeAnswersAndTheFlagIsCleared) {
  const Mapping cases[] = {
      {{Kind::success, ""}, true},
      {{Kind::cancelled, ""}, false},
      {{Kind::timed_out, ""}, false},
      {{Kind::unavailable, "your account has no password"},
       std::unexpected("This computer can't check who you are right now: your account has no password")},
      {{Kind::failed, "Authentication failure"}, std::unexpected("Authentication failure")},
      {{Kind::failed, ""}, std::unexpected("Authentication failed")},
  };
  for (const auto& c : cases) {
    auth.then(c.outcome.kind, c.outcome.message);
    EXPECT_EQ(ask("turn on the app lock"), c.answer) << c.outcome.message;
    EXPECT_FALSE(prompting());
  }
  ASSERT_EQ(auth.reasons.size(), std::size(cases));
  EXPECT_EQ(auth.reasons.back(), "turn on the app lock");
  // The deadline is 300 seconds after the clock's time, and the clock never moves here, so the
  // last call's deadline is that same instant.
  EXPECT_EQ(auth.deadlines.back(), fw.fake_clock.now() + std::chrono::seconds(300));
}

TEST_F(Prompt, APromptThatThrowsStillClearsTheFlag) {
  auth.script.push_back({.throws = true});
  auto answer = ask();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "the prompt could not be shown: the prompt broke");
  EXPECT_FALSE(prompting());
  auth.then(Kind::success);
  EXPECT_EQ(ask(), true);
}

TEST_F(Prompt, OnePromptAtATimeAndNoAnswerEndsItAfter300Seconds) {
  auth.script.push_back({.unanswered = true});
  std::optional<Answer> first;
  std::thread waiting([&] { first = ask(); });
  // Waits until the thread sleeps on the fake clock, so the first prompt is open before the second
  // ask and before the clock is advanced.
  fw.fake_clock.await_sleepers(1);

  // A second prompt while the first is open: false at once, the first undisturbed.
  EXPECT_EQ(ask("change the app lock"), false);
  // The refused ask never reached the authenticator, so only the first reason is recorded.
  EXPECT_EQ(auth.reasons.size(), 1u);
  EXPECT_TRUE(prompting());

  fw.fake_clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(prompting());
  // Second 300 reaches the deadline, and the unanswered prompt ends as false, not as an error.
  fw.fake_clock.advance(std::chrono::seconds(1));
  waiting.join();
  EXPECT_EQ(first, Answer(false));
  EXPECT_FALSE(prompting());

  auth.then(Kind::success);
  EXPECT_EQ(ask(), true);
  EXPECT_EQ(auth.reasons.size(), 2u);
}

}  // namespace

// The one way a worker waits for the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "fakes/fake_framework.h"
#include "fakes/wait.h"
#include "platform/event_loop.h"

namespace {

using namespace std::chrono_literals;

// Long enough never to pass in these tests: each answers well before it, or not at all.
constexpr auto NEVER = std::chrono::milliseconds(std::chrono::hours(1));

int hook_calls = 0;
void count_failure() { ++hook_calls; }

TEST(MainThreadHop, AnswersNoneWithoutRunningWhereItCannotWait) {
  fakes::ManualLoop loop;  // the test thread is its main thread
  bool ran = false;
  EXPECT_EQ(platform::call_on_main(loop, [&] { ran = true; return 1; }, NEVER), std::nullopt);
  EXPECT_EQ(loop.pending(), 0u);

  loop.set_main_thread(std::thread::id());
  loop.ended = true;
  EXPECT_EQ(platform::call_on_main(loop, [&] { ran = true; return 1; }, NEVER), std::nullopt);
  EXPECT_FALSE(ran);
}

TEST(MainThreadHop, PastItsDeadlineTheLateValueIsDropped) {
  fakes::ManualLoop loop;
  loop.set_main_thread(std::thread::id());
  EXPECT_EQ(platform::call_on_main(loop, [] { return 7; }, 0ms), std::nullopt);
  // The main thread gets to it later: nobody waits any more, and nothing breaks.
  EXPECT_EQ(loop.pending(), 1u);
  loop.run_pending();
}

TEST(MainThreadHop, ALaterAnswerFromTheMainThreadArrives) {
  fakes::ManualLoop loop;  // the test thread plays the main thread
  std::function<void(std::string)> later;
  std::optional<std::optional<std::string>> got;
  std::thread worker([&] {
    got = platform::await_on_main<std::string>(
        loop, [&](std::function<void(std::string)> done) { later = std::move(done); }, NEVER);
  });
  fakes::wait_until([&] { return loop.pending() > 0; }, "the worker's posted work");
  loop.run_pending();
  later("cookie");
  later = nullptr;
  worker.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("cookie"));
}

TEST(MainThreadHop, WorkThatFailsOrNeverAnswersEndsTheWaitAtOnce) {
  fakes::ManualLoop loop;
  loop.set_main_thread(std::thread::id());
  loop.run_posts_inline = true;
  hook_calls = 0;
  core::set_failure_hook(count_failure);

  EXPECT_EQ(platform::call_on_main(loop, []() -> int { throw std::runtime_error("broken"); }, NEVER),
            std::nullopt);
  EXPECT_EQ(hook_calls, 1);
  // `done` dropped without a value: the wait ends now, not at its deadline.
  EXPECT_EQ(platform::await_on_main<int>(loop, [](std::function<void(int)>) {}, NEVER),
            std::nullopt);
  // The loop ending with the work still queued answers the waiter too.
  loop.run_posts_inline = false;
  std::optional<std::optional<int>> got;
  std::thread worker([&] { got = platform::call_on_main(loop, [] { return 1; }, NEVER); });
  fakes::wait_until([&] { return loop.pending() > 0; }, "the worker's posted work");
  loop.drop_pending();
  worker.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  core::set_failure_hook(nullptr);
}

TEST(MainThreadHop, MainThreadOnlyCallsFailLoudlyElsewhere) {
  fakes::ManualLoop loop;
  EXPECT_NO_THROW(platform::expect_main_thread(loop));
  loop.set_main_thread(std::thread::id());
  EXPECT_THROW(platform::expect_main_thread(loop), core::InternalError);
}

}  // namespace

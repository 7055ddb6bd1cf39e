// The test doubles that every other test leans on for its limits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/wait.h"

namespace {

using namespace std::chrono_literals;

// A test that fails while a thread sleeps on its clock must still end: the clock's going
// neither blocks nor leaves the sleeper asleep for good.
TEST(FakeClock, GoingWhileAThreadSleepsNeitherBlocksNorKeepsItAsleep) {
  auto clock = std::make_unique<fakes::FakeClock>();
  std::thread sleeper([&c = *clock] { c.sleep_for(1h); });
  clock->await_sleepers(1);
  clock.reset();
  sleeper.join();
}

TEST(Wait, GivesUpNamingWhatItWaitedFor) {
  ::testing::internal::CaptureStderr();
  try {
    fakes::wait_until([] { return false; }, "a thing that never comes", 10ms);
    ADD_FAILURE() << "the wait did not give up";
  } catch (const fakes::AwaitTimedOut& e) {
    EXPECT_STREQ(e.what(), "still waiting for a thing that never comes after 0.01 s of real time");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "still waiting for a thing that never comes after 0.01 s of real time\n");
}

}  // namespace

// The test doubles that every other test leans on for its limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/child_process.h"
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

// A wait on a condition ends when the condition holds, or only once the clock is moved past
// its deadline, however much real time goes by.
TEST(FakeClock, AWaitOnAConditionEndsByTheConditionOrByTheClock) {
  fakes::FakeClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  auto wait = [&](std::chrono::seconds limit) {
    std::unique_lock l(m);
    return clock.wait_until(l, cv, clock.now() + limit, [&] { return done; });
  };
  std::optional<bool> by_clock;
  std::thread timed([&] { by_clock = wait(10s); });
  clock.await_sleepers(1);
  clock.advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.sleepers(), 1) << "a wait that ended before its deadline on the clock";
  clock.advance(1s);
  timed.join();
  EXPECT_EQ(by_clock, false);

  std::optional<bool> by_condition;
  std::thread answered([&] { by_condition = wait(10s); });
  clock.await_sleepers(1);
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  answered.join();
  EXPECT_EQ(by_condition, true);
}

// The clock jumps to each sleeper's deadline, exactly, so that an hour of sleeps in a loop
// takes a few real turns and no sleeper wakes later than it asked.
TEST(FakeClock, RunUntilJumpsFromDeadlineToDeadline) {
  fakes::FakeClock clock;
  const auto start = clock.now();
  std::vector<platform::MonoTime> woke;
  std::atomic<int> wakes{0};
  std::thread sleeper([&] {
    for (auto d : {platform::MonoClock::duration(1h), platform::MonoClock::duration(30s),
                   platform::MonoClock::duration(5ms)}) {
      clock.sleep_for(d);
      woke.push_back(clock.now());
      ++wakes;
    }
  });
  struct Joined {
    std::thread& t;
    ~Joined() { t.join(); }
  } joined{sleeper};
  clock.run_until([&] { return wakes.load() == 3; }, "three wakes", 2h);
  EXPECT_EQ(woke, (std::vector<platform::MonoTime>{start + 1h, start + 1h + 30s,
                                                   start + 1h + 30s + 5ms}));
}

// A sleeper that never brings `done` about fails the wait once the bound on the fake clock
// has passed, saying so, however fast its real turns are.
TEST(FakeClock, RunUntilGivesUpAtItsBoundOnTheFakeClock) {
  fakes::FakeClock clock;
  std::atomic<bool> stop{false}, ended{false};
  std::thread looper([&] {
    while (!stop) clock.sleep_for(1s);
    ended = true;
  });
  struct Stopped {
    std::atomic<bool>& stop;
    std::atomic<bool>& ended;
    fakes::FakeClock& clock;
    std::thread& t;
    ~Stopped() {
      stop = true;
      clock.run_until([&] { return ended.load(); }, "the looping sleeper to end");
      t.join();
    }
  } stopped{stop, ended, clock, looper};
  const auto start = clock.now();
  ::testing::internal::CaptureStderr();
  try {
    clock.run_until([] { return false; }, "a thing that never comes", 10s);
    ADD_FAILURE() << "the wait did not give up";
  } catch (const fakes::AwaitTimedOut& e) {
    EXPECT_STREQ(e.what(), "still waiting for a thing that never comes after 10.0 s on the fake clock");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "still waiting for a thing that never comes after 10.0 s on the fake clock\n");
  EXPECT_EQ(clock.now(), start + 10s);  // the last sleep within the bound did pass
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

// A helper started on a thread that ends before it (a wait's own thread, say) lives on: the
// signal that ends helpers with the test binary comes when the thread that forked them ends.
TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  pid_t pid = -1;
  pid_t tid = 0;
  std::thread([&] {
    tid = gettid();
    pid = fakes::start({.argv = {"sleep", "600"}});
  }).join();
  ASSERT_GT(pid, 0);
  struct Stopped {
    pid_t pid;
    int status = -1;
    ~Stopped() {
      if (status == -1) fakes::stop(pid, SIGKILL);
    }
  } helper{pid};
  // Once the thread is wholly gone, a signal for its end has been sent.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  fakes::wait_until([&] { return !std::filesystem::exists(task); }, "the starting thread's end");
  helper.status = fakes::stop(pid, SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(helper.status) && WTERMSIG(helper.status) == SIGTERM)
      << "wait status " << helper.status << ": killed when its starting thread ended";
}

TEST(ChildProcess, AProgramThatCannotRunIsAnError) {
  for (const char* program : {"velsor-no-such-program", "/nonexistent/velsor", "/etc/hostname"}) {
    SCOPED_TRACE(program);
    try {
      const pid_t pid = fakes::start({.argv = {program}});
      ADD_FAILURE() << "started as " << pid << ", ended with status " << fakes::stop(pid, SIGKILL);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(std::string("could not start ") + program)) << e.what();
    }
  }
}

}  // namespace

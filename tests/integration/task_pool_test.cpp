// The task pool of the Linux framework: work that waits holds a thread of its own, so the
// commands behind it still answer at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "fakes/fake_framework.h"
#include "fakes/fake_reply.h"
#include "fakes/temp_dir.h"
#include "fakes/wait.h"
#include "locked_shell.h"
#include "platform/linux/linux_framework.h"
#include "platform/linux/services.h"
#include "shell/commands.h"
#include "pulse_server.h"
#include "shell/run.h"

namespace {

using nlohmann::json;
using Kind = platform::AuthOutcome::Kind;
using linux_adapters::GrowingPool;
using velsor_test::LockedShell;

// Longer than any wait of these tests: a thread idle this long is still there when they look.
constexpr auto LONG_IDLE = std::chrono::minutes(1);

// Tasks held until the test lets them go. What they share outlives the Hold: a task whose
// thread starts only after the test let go passes straight through.
class Hold {
 public:
  std::function<void()> task() {
    return [s = s_] {
      ++s->waiting;
      s->held.wait();
      --s->waiting;
    };
  }
  int waiting() const { return s_->waiting; }
  void let_go() {
    std::call_once(s_->once, [&] { s_->release.set_value(); });
  }
  ~Hold() {
    let_go();
    try {
      fakes::wait_until([&] { return waiting() == 0; }, "the held tasks to end once let go");
    } catch (const fakes::AwaitTimedOut& e) {
      ADD_FAILURE() << e.what();
    }
  }

 private:
  struct Shared {
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    std::atomic<int> waiting{0};
    std::once_flag once;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// A thread starter that the test turns off: "no thread can start" as the system says it.
struct Starts {
  std::atomic<bool> possible{true};
  std::atomic<int> made{0};
  GrowingPool::Starter starter() {
    return [this](std::string name, std::function<void()> body)
               -> std::expected<void, std::string> {
      if (!possible) return std::unexpected(std::string(REFUSAL));
      ++made;
      return core::try_spawn(std::move(name), std::move(body));
    };
  }
  static constexpr const char* REFUSAL = "failed to spawn thread: Resource temporarily unavailable";
};

std::function<void()> flag(std::shared_ptr<std::atomic<bool>> ran) {
  return [ran] { *ran = true; };
}

TEST(GrowingPool, TasksThatWaitNeverHoldUpTheNextOne) {
  GrowingPool pool;
  Hold hold;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.spawn(hold.task()));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(pool.spawn(flag(ran)));
  fakes::wait_until([&] { return ran->load(); }, "a task behind eight that wait to run");
  EXPECT_EQ(pool.threads(), 9);
}

TEST(GrowingPool, BeyondItsBoundATaskWaitsForAThread) {
  GrowingPool pool(2);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    Hold hold;
    ASSERT_TRUE(pool.spawn(hold.task()));
    ASSERT_TRUE(pool.spawn(hold.task()));
    ASSERT_TRUE(pool.spawn(flag(ran)));
    EXPECT_EQ(pool.threads(), 2);
    EXPECT_EQ(pool.queued(), 1u);
  }
  fakes::wait_until([&] { return ran->load(); }, "the queued task to run once a thread is free");
}

TEST(GrowingPool, IdleThreadsEndAndNewOnesStartForLaterTasks) {
  GrowingPool pool(4, std::chrono::milliseconds(0));
  for (int round = 0; round < 3; ++round) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(pool.spawn(flag(ran))) << round;
    fakes::wait_until([&] { return ran->load(); }, "the round's task to run");
    fakes::wait_until([&] { return pool.threads() == 0; }, "the round's thread to end");
  }
}

// An idle thread is woken for a new task: it never waits out its idle time first.
TEST(GrowingPool, AnIdleThreadTakesTheNextTaskAtOnce) {
  Starts starts;
  GrowingPool pool(4, LONG_IDLE, starts.starter());
  auto first = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(pool.spawn(flag(first)));
  fakes::wait_until([&] { return first->load() && pool.idle() == 1; },
                    "the first task's thread to wait idle");
  auto second = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(pool.spawn(flag(second)));
  fakes::wait_until([&] { return second->load(); },
                    "the idle thread to take the next task before its idle time ends");
  EXPECT_EQ(starts.made, 1);
}

// A task whose thread cannot start is refused with the system's text and left nowhere; the
// pool is as before, and serves the next task once a thread can start or one is free.
TEST(GrowingPool, ATaskWhoseThreadCannotStartIsRefusedAndNotKept) {
  Starts starts;
  GrowingPool pool(4, LONG_IDLE, starts.starter());
  auto refused = std::make_shared<std::atomic<bool>>(false);

  // No thread at all.
  starts.possible = false;
  auto r = pool.spawn(flag(refused));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Starts::REFUSAL);
  EXPECT_EQ(pool.threads(), 0);
  EXPECT_EQ(pool.queued(), 0u);
  starts.possible = true;
  auto next = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(pool.spawn(flag(next)));
  fakes::wait_until([&] { return next->load() && pool.idle() == 1; },
                    "the next task to run once a thread can start");

  // One thread, busy: a task that needs a second one is refused, not queued behind it.
  {
    Hold hold;
    ASSERT_TRUE(pool.spawn(hold.task()));
    fakes::wait_until([&] { return hold.waiting() == 1; }, "the idle thread to take the held task");
    starts.possible = false;
    auto busy = pool.spawn(flag(refused));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), Starts::REFUSAL);
    EXPECT_EQ(pool.threads(), 1);
    EXPECT_EQ(pool.queued(), 0u);
  }
  // Free again, that thread takes the next task with no new one.
  fakes::wait_until([&] { return pool.idle() == 1; }, "the held task's thread to wait idle");
  auto later = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(pool.spawn(flag(later)));
  fakes::wait_until([&] { return later->load(); }, "the idle thread to take the later task");
  EXPECT_FALSE(refused->load());
  EXPECT_EQ(starts.made, 1);
}

// Counts the tasks in progress on the pool it hands them to.
class Counting final : public platform::TaskPool {
 public:
  explicit Counting(platform::TaskPool& inner) : inner_(inner) {}
  std::expected<void, std::string> spawn(std::function<void()> task) override {
    return inner_.spawn([this, task = std::move(task)] {
      ++running;
      task();
      --running;
    });
  }
  std::atomic<int> running{0};

 private:
  platform::TaskPool& inner_;
};

// Calls a command of the shell as the channel would, from the main window.
std::shared_ptr<fakes::Answer> call(fakes::FakeFramework& fw, const std::string& name,
                                    json args = json::object()) {
  auto answer = std::make_shared<fakes::Answer>();
  platform::Invocation inv{name, std::move(args), fw.window("main"),
                           std::make_unique<fakes::FakeReply>(answer)};
  EXPECT_TRUE(fw.command(inv)) << name;
  return answer;
}

void await_answer(const std::shared_ptr<fakes::Answer>& a, const std::string& what) {
  fakes::wait_until(
      [&] {
        std::lock_guard l(a->m);
        return a->count == 1;
      },
      "the answer of " + what);
}

// The shell on the fake framework with the real pool, whose threads cannot start at first:
// a pool command answers the refusal at once, and works again once a thread can start.
TEST(GrowingPool, ACommandWithNoThreadAnswersTheRefusalAndTheNextOneRuns) {
  auto& starts = *new Starts;  // the shell is never torn down, nor its pool
  auto& fw = *new fakes::FakeFramework;
  fw.real_pool = new GrowingPool(GrowingPool::MAX_THREADS, GrowingPool::IDLE_TIME, starts.starter());
  fw.fake_paths.dir = std::nullopt;
  fw.main_loop.run_posts_inline = true;
  starts.possible = false;
  ASSERT_EQ(shell::run_with(fw), 0);

  testing::internal::CaptureStderr();
  auto refused = call(fw, "lock_unlock");
  std::string err = testing::internal::GetCapturedStderr();
  {
    std::lock_guard l(refused->m);
    EXPECT_EQ(refused->count, 1);
    EXPECT_EQ(refused->error.value_or(""), Starts::REFUSAL);
  }
  EXPECT_NE(err.find(std::string("lock_unlock: ") + Starts::REFUSAL + "\n"), std::string::npos);
  EXPECT_EQ(static_cast<GrowingPool*>(fw.real_pool)->queued(), 0u);

  starts.possible = true;
  auto next = call(fw, "lock_unlock");
  await_answer(next, "lock_unlock once a thread can start");
  EXPECT_EQ(next->json.value_or(""), "true");
}

// The shell on the fake framework with the real pool: four update checks wait on a feed that
// never answers while the lock's commands and the cover's Unlock come in.
TEST(GrowingPool, LockCommandsAnswerWhileFourUpdateChecksWait) {
  auto& pool = *new Counting(*new GrowingPool);
  auto feed = std::make_shared<Hold>();
  LockedShell shell(&pool);
  ASSERT_TRUE(shell.started);
  auto& fw = shell.fw;
  fw.fake_http.handler = [feed](const platform::HttpRequest&)
      -> std::expected<platform::HttpResponse, std::string> {
    feed->task()();
    return std::unexpected("offline");
  };

  // The setup step's look at the sound server is over before the checks come.
  fakes::wait_until(
      [&] {
        std::lock_guard l(fw.fake_audio.m);
        return fw.fake_audio.deadlines.size() == 1 && pool.running == 0;
      },
      "the setup step's look at the sound server");
  std::vector<std::shared_ptr<fakes::Answer>> checks;
  for (int i = 0; i < 4; ++i) checks.push_back(call(fw, "check_for_updates"));
  fakes::wait_until([&] { return pool.running == 4; }, "four update checks to be under way");

  shell.expect_lock_commands_answer();

  // All of that while the checks still wait. A lock task has answered before its count
  // comes down: what is left once they have ended is the checks.
  fakes::wait_until([&] { return pool.running == 4; },
                    "the lock commands' tasks to end while the checks wait");
  for (auto& c : checks) {
    std::lock_guard l(c->m);
    EXPECT_EQ(c->count, 0);
  }
  feed->let_go();
  for (auto& c : checks) await_answer(c, "an update check once the feed answers");
}

// The shell on the fake framework with the real pools: 300 questions to a sound server that
// never answers hold every thread the shared pool may have and queue the rest, while the
// lock's commands and the cover's Unlock come in on the lock's own threads.
TEST(GrowingPool, TheLockAnswersWhileEveryThreadOfTheSharedPoolWaits) {
  auto& pool = *new Counting(*new GrowingPool);
  LockedShell shell(&pool, new GrowingPool(GrowingPool::LOCK_THREADS, GrowingPool::IDLE_TIME,
                                           core::try_spawn, "lock-task-"));
  ASSERT_TRUE(shell.started);
  auto& fw = shell.fw;
  fakes::wait_until(
      [&] {
        std::lock_guard l(fw.fake_audio.m);
        return fw.fake_audio.deadlines.size() == 1 && pool.running == 0;
      },
      "the setup step's look at the sound server");

  std::unique_lock hung(fw.fake_audio.m);
  std::vector<std::shared_ptr<fakes::Answer>> asked;
  for (int i = 0; i < 300; ++i) asked.push_back(call(fw, "meeting_support"));
  fakes::wait_until([&] { return pool.running == GrowingPool::MAX_THREADS; },
                    "every thread of the shared pool to wait on the sound server");

  shell.expect_lock_commands_answer();

  // All of that while the questions wait; once the server answers, every one has its answer.
  for (auto& a : asked) {
    std::lock_guard l(a->m);
    EXPECT_EQ(a->count, 0);
  }
  hung.unlock();
  for (auto& a : asked) await_answer(a, "meeting_support once the sound server answers");
}

// The real framework's pools: the lock's work has a pool of its own, which runs its task while
// every thread the shared pool may have is held and more tasks queue behind them.
TEST(LinuxFramework, TheLockPoolRunsWhileEveryThreadOfTheSharedPoolIsHeld) {
  // One for the process, as the application has, kept to its end: the pools' threads outlive
  // the test, and a repeated run takes the same ones again.
  static auto& fw = *new linux_adapters::LinuxFramework;
  EXPECT_NE(&fw.lock_tasks(), &fw.tasks());
  Hold hold;
  for (int i = 0; i <= GrowingPool::MAX_THREADS; ++i) ASSERT_TRUE(fw.tasks().spawn(hold.task()));
  fakes::wait_until([&] { return hold.waiting() == GrowingPool::MAX_THREADS; },
                    "every thread of the shared pool to be held");
  auto ran = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(fw.lock_tasks().spawn(flag(ran)));
  fakes::wait_until([&] { return ran->load(); },
                    "a task of the lock's pool to run while the shared pool is held");
}

// A sound server that takes the connection and never says a word: meeting_support asks it
// from the pool while the GLib loop goes on turning.
TEST(LinuxFramework, TheMainLoopTurnsWhileTheSoundServerHangs) {
  testpulse::MuteServer mute;
  // Kept for the process, as the application keeps them: the pool's thread may still be
  // on its way out when the test ends.
  auto& fw = *new linux_adapters::LinuxFramework;
  auto& app = *new core::App(fw);
  auto support = std::make_shared<fakes::Answer>();
  platform::Invocation inv{"meeting_support", json::object(), nullptr,
                           std::make_unique<fakes::FakeReply>(support)};
  ASSERT_TRUE(shell::on_command(app, inv));

  pollfd waiting{mute.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, std::chrono::milliseconds(fakes::AWAIT_LIMIT).count()), 1)
      << "the probe did not connect to the sound server";
  int conn = accept(mute.fd(), nullptr, nullptr);
  ASSERT_GE(conn, 0);
  // The probe is connected and waits for the server's greeting: the loop runs posted work.
  bool ran = false;
  int answers_then = -1;
  fw.loop().post([&] {
    ran = true;
    std::lock_guard l(support->m);
    answers_then = support->count;
  });
  fakes::wait_until(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return ran;
      },
      "the main loop to run posted work while the probe waits");
  EXPECT_EQ(answers_then, 0);

  ::close(conn);  // the server goes: the probe ends
  await_answer(support, "meeting_support once the sound server is gone");
  EXPECT_NE(support->json.value_or("").find("\"supported\":false"), std::string::npos);
}

}  // namespace

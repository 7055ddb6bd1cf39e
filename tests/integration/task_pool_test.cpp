// The task pool of the Linux framework: work that waits holds a thread of its own, so the
// commands behind it still answer at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "core/app.h"
#include "fakes/fake_framework.h"
#include "fakes/fake_reply.h"
#include "fakes/temp_dir.h"
#include "platform/linux/linux_framework.h"
#include "platform/linux/services.h"
#include "shell/commands.h"
#include "pulse_server.h"
#include "shell/run.h"

namespace {

using nlohmann::json;
using Kind = platform::AuthOutcome::Kind;

// Only there to end a broken run: nothing here waits that long when the pool is right.
constexpr auto HANG = std::chrono::seconds(60);

template <class Done>
bool eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + HANG;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Tasks held until the test lets them go.
struct Hold {
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  std::atomic<int> waiting{0};
  std::function<void()> task() {
    return [this] {
      ++waiting;
      held.wait();
      --waiting;
    };
  }
  ~Hold() {
    release.set_value();
    eventually([&] { return waiting == 0; });
  }
};

TEST(GrowingPool, TasksThatWaitNeverHoldUpTheNextOne) {
  linux_adapters::GrowingPool pool;
  Hold hold;
  for (int i = 0; i < 8; ++i) pool.spawn(hold.task());
  auto ran = std::make_shared<std::promise<void>>();
  pool.spawn([ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(HANG), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 9);
}

TEST(GrowingPool, BeyondItsBoundATaskWaitsForAThread) {
  linux_adapters::GrowingPool pool(2);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    Hold hold;
    pool.spawn(hold.task());
    pool.spawn(hold.task());
    pool.spawn([ran] { *ran = true; });
    EXPECT_EQ(pool.threads(), 2);
  }
  EXPECT_TRUE(eventually([&] { return ran->load(); }));
}

TEST(GrowingPool, IdleThreadsEndAndNewOnesStartForLaterTasks) {
  linux_adapters::GrowingPool pool(4, std::chrono::milliseconds(0));
  for (int round = 0; round < 3; ++round) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    pool.spawn([ran] { *ran = true; });
    EXPECT_TRUE(eventually([&] { return ran->load(); })) << round;
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << round;
  }
}

// Counts the tasks in progress on the pool it hands them to.
class Counting final : public platform::TaskPool {
 public:
  explicit Counting(platform::TaskPool& inner) : inner_(inner) {}
  void spawn(std::function<void()> task) override {
    inner_.spawn([this, task = std::move(task)] {
      ++running;
      task();
      --running;
    });
  }
  std::atomic<int> running{0};

 private:
  platform::TaskPool& inner_;
};

// The shell on the fake framework with the real pool: four update checks wait on a feed that
// never answers while the lock's commands and the cover's Unlock come in.
TEST(GrowingPool, LockCommandsAnswerWhileFourUpdateChecksWait) {
  auto& dir = *new fakes::TempDir;  // the shell is never torn down, nor what it reads
  std::ofstream(dir.path() / "app-lock.json") << R"({"enabled":true,"minutes":5})";
  auto& pool = *new Counting(*new linux_adapters::GrowingPool);
  auto& fw = *new fakes::FakeFramework;
  fw.real_pool = &pool;
  fw.fake_paths.dir = dir.path();
  fw.main_loop.run_posts_inline = true;
  fw.fake_authenticator.then(Kind::success);
  fw.fake_authenticator.then(Kind::success);
  auto feed = std::make_shared<Hold>();
  fw.fake_http.handler = [feed](const platform::HttpRequest&)
      -> std::expected<platform::HttpResponse, std::string> {
    feed->task()();
    return std::unexpected("offline");
  };
  core::App* app = nullptr;
  ASSERT_EQ(shell::run_with(fw, &app), 0);
  ASSERT_TRUE(fw.main_window()->is_covered());

  auto call = [&](const std::string& name, json args = json::object()) {
    auto answer = std::make_shared<fakes::Answer>();
    platform::Invocation inv{name, std::move(args), fw.window("main"),
                             std::make_unique<fakes::FakeReply>(answer)};
    EXPECT_TRUE(fw.command(inv)) << name;
    return answer;
  };
  auto answered = [](const std::shared_ptr<fakes::Answer>& a) {
    return eventually([&] {
      std::lock_guard l(a->m);
      return a->count == 1;
    });
  };

  // The setup step's look at the sound server is done first.
  ASSERT_TRUE(eventually([&] { return pool.running == 0; }));
  std::vector<std::shared_ptr<fakes::Answer>> checks;
  for (int i = 0; i < 4; ++i) checks.push_back(call("check_for_updates"));
  ASSERT_TRUE(eventually([&] { return pool.running == 4; }));

  auto unlock = call("lock_unlock");
  ASSERT_TRUE(answered(unlock));
  EXPECT_EQ(unlock->json.value_or(""), "true");
  EXPECT_FALSE(fw.main_window()->is_covered());

  call("lock_now");
  ASSERT_TRUE(fw.main_window()->is_covered());
  fw.specs.at(0).on_unlock();
  EXPECT_TRUE(eventually([&] { return !fw.main_window()->is_covered(); }));

  auto configure = call("lock_configure", {{"enabled", true}, {"minutes", 5}});
  ASSERT_TRUE(answered(configure));
  EXPECT_NE(configure->json.value_or("").find("\"enabled\":true"), std::string::npos);

  // All of that while the checks still wait.
  EXPECT_EQ(pool.running, 4);
  for (auto& c : checks) {
    std::lock_guard l(c->m);
    EXPECT_EQ(c->count, 0);
  }
  feed->release.set_value();
  for (auto& c : checks) EXPECT_TRUE(answered(c));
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
  ASSERT_EQ(::poll(&waiting, 1, 60'000), 1);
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
  while (!ran) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(answers_then, 0);

  ::close(conn);  // the server goes: the probe ends
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(support->m);
    return support->count == 1;
  }));
  EXPECT_NE(support->json.value_or("").find("\"supported\":false"), std::string::npos);
}

}  // namespace

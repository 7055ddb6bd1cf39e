#pragma once
// A locked shell on the fake framework with real threads, for the tests in which work of other
// kinds holds threads while the lock's commands come in.
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/app.h"
#include "fakes/fake_framework.h"
#include "fakes/fake_reply.h"
#include "fakes/temp_dir.h"
#include "fakes/wait.h"
#include "platform/linux/services.h"
#include "services/services.h"
#include "shell/run.h"

namespace velsor_test {

// The shell on the fake framework with the real task pool (or the pools a test gives it) and
// the services' own threads, the lock on and the window covered: what is never torn down (the
// threads a hung share holds stay out for the rest of the process) is never freed.
struct LockedShell {
  // The shared pool and the lock's own, real threads both; without a pool of its own the lock
  // runs on the shared one.
  explicit LockedShell(platform::TaskPool* pool = new linux_adapters::GrowingPool,
                       platform::TaskPool* lock_pool = nullptr)
      : dir(*new fakes::TempDir), fw(*new fakes::FakeFramework) {
    std::ofstream(dir.path() / "app-lock.json") << R"({"enabled":true,"minutes":5})";
    fw.real_pool = pool;
    fw.real_lock_pool = lock_pool;
    fw.fake_paths.dir = dir.path();
    fw.main_loop.run_posts_inline = true;
    fw.fake_authenticator.then(platform::AuthOutcome::Kind::success);
    fw.fake_authenticator.then(platform::AuthOutcome::Kind::success);
    started = shell::run_with(fw, &app) == 0 && fw.main_window()->is_covered() && fw.services;
  }
  services::Pending& pending() { return *app->state<services::Pending>(); }

  std::shared_ptr<fakes::Answer> call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto answer = std::make_shared<fakes::Answer>();
    platform::Invocation inv{name, std::move(args), fw.window("main"),
                             std::make_unique<fakes::FakeReply>(answer)};
    EXPECT_TRUE(fw.command(inv)) << name;
    return answer;
  }
  static bool answered(const std::shared_ptr<fakes::Answer>& a) {
    std::lock_guard l(a->m);
    return a->count == 1;
  }
  static std::string await_answer(const std::shared_ptr<fakes::Answer>& a,
                                  const std::string& what) {
    fakes::wait_until([&] { return answered(a); }, what);
    std::lock_guard l(a->m);
    return a->json.value_or(a->error.value_or(a->bytes ? "bytes" : ""));
  }

  // lock_unlock, the cover's Unlock and lock_configure, each answered while whatever the
  // test set up holds its threads.
  void expect_lock_commands_answer() {
    EXPECT_EQ(await_answer(call("lock_unlock"), "lock_unlock's answer"), "true");
    EXPECT_FALSE(fw.main_window()->is_covered());
    call("lock_now");
    ASSERT_TRUE(fw.main_window()->is_covered());
    fw.specs.at(0).on_unlock();
    fakes::wait_until([&] { return !fw.main_window()->is_covered(); }, "the cover's Unlock");
    EXPECT_NE(await_answer(call("lock_configure", {{"enabled", true}, {"minutes", 5}}),
                           "lock_configure's answer")
                  .find("\"enabled\":true"),
              std::string::npos);
  }

  fakes::TempDir& dir;
  fakes::FakeFramework& fw;
  core::App* app = nullptr;
  bool started = false;
};

}  // namespace velsor_test

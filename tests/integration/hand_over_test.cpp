// Hand-overs from other programs: however many name files that never answer, the lock's
// commands still answer, and the caller on the bus hears why one was refused.
#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "fakes/fake_framework.h"
#include "fakes/fake_reply.h"
#include "fakes/temp_dir.h"
#include "fakes/wait.h"
#include "platform/linux/services.h"
#include "platform/linux/shell_ui.h"
#include "private_bus.h"
#include "services/services.h"
#include "shell/run.h"

namespace {

using nlohmann::json;
using Kind = platform::AuthOutcome::Kind;

int threads_of_the_process() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The shell on the fake framework with the real task pool and the hand-overs' own threads:
// 300 hand-overs name files on a share that never answers while the lock's commands and the
// cover's Unlock come in.
TEST(HandOvers, ThreeHundredThatNeverAnswerHoldUpNoLockCommand) {
  auto& dir = *new fakes::TempDir;  // the shell is never torn down, nor what it reads
  std::ofstream(dir.path() / "app-lock.json") << R"({"enabled":true,"minutes":5})";
  auto& fw = *new fakes::FakeFramework;
  fw.real_pool = new linux_adapters::GrowingPool;
  fw.fake_paths.dir = dir.path();
  fw.main_loop.run_posts_inline = true;
  fw.fake_authenticator.then(Kind::success);
  fw.fake_authenticator.then(Kind::success);
  core::App* app = nullptr;
  ASSERT_EQ(shell::run_with(fw, &app), 0);
  ASSERT_TRUE(fw.main_window()->is_covered());
  ASSERT_TRUE(fw.services);

  // Never answers: the threads it holds stay out for the rest of the process.
  auto& looking = *new std::atomic<int>(0);
  auto& never = *new std::shared_future<void>((new std::promise<void>)->get_future().share());
  app->state<services::Pending>()->inspect =
      [&](const std::string&) -> std::expected<services::FileFacts, std::string> {
    ++looking;
    never.wait();
    return std::unexpected("unreachable");
  };

  const int before = threads_of_the_process();
  const std::string busy =
      "Velsor Inbox is still busy with 8 earlier hand-overs whose files have not answered; try "
      "again later.";
  int taken = 0;
  for (int i = 0; i < 300; ++i) {
    auto answer = fw.services({{"file:///mnt/share/report-" + std::to_string(i) + ".pdf"}, ""});
    if (answer)
      ++taken;
    else
      EXPECT_EQ(answer.error(), busy) << i;
  }
  EXPECT_EQ(taken, static_cast<int>(services::MAX_HAND_OVERS));
  fakes::wait_until([&] { return looking >= static_cast<int>(services::MAX_HAND_OVERS); },
                    "8 threads looking at the hung files");
  // One thread for each hand-over in hand, and the one that gives them up.
  EXPECT_LE(threads_of_the_process() - before, static_cast<int>(services::MAX_HAND_OVERS) + 1);

  auto call = [&](const std::string& name, json args = json::object()) {
    auto answer = std::make_shared<fakes::Answer>();
    platform::Invocation inv{name, std::move(args), fw.window("main"),
                             std::make_unique<fakes::FakeReply>(answer)};
    EXPECT_TRUE(fw.command(inv)) << name;
    return answer;
  };
  auto await_answer = [](const std::shared_ptr<fakes::Answer>& a, const std::string& what) {
    fakes::wait_until(
        [&] {
          std::lock_guard l(a->m);
          return a->count == 1;
        },
        what);
    std::lock_guard l(a->m);
    return a->json.value_or(a->error.value_or(""));
  };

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

  // The next caller still hears why, and nothing of the refused ones reached the page.
  auto next = fw.services({{"file:///mnt/share/next.pdf"}, ""});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), busy);
  EXPECT_EQ(looking, static_cast<int>(services::MAX_HAND_OVERS));
  EXPECT_TRUE(app->state<services::Pending>()->held.snapshot().empty());
}

// ComposeEmail on a real bus: the caller is answered once the hand-over is taken, and a
// refused one is the call's error with the reason.
TEST(HandOvers, ARefusalReachesTheCallerOnTheBus) {
  testbus::PrivateBus bus;
  GDBusConnection* service = bus.connect();
  GDBusConnection* caller = bus.connect();
  const char* name = g_dbus_connection_get_unique_name(service);
  std::vector<platform::HandOver> offered;
  auto exported = linux_adapters::export_hand_over(
      service, "/example/test", "example.test.Services",
      [&](platform::HandOver h) -> std::expected<void, std::string> {
        offered.push_back(std::move(h));
        if (offered.size() == 1) return {};
        return std::unexpected("busy with 8 earlier hand-overs");
      });
  ASSERT_TRUE(exported) << exported.error();

  // The call waits on a thread of its own while this one runs the context that serves it.
  auto compose = [&](const char* uri) {
    std::atomic<bool> done{false};
    GError* error = nullptr;
    std::thread call([&] {
      GVariantBuilder files;
      g_variant_builder_init(&files, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&files, "s", uri);
      GVariant* reply = g_dbus_connection_call_sync(
          caller, name, "/example/test", "example.test.Services", "ComposeEmail",
          g_variant_new("(ass)", &files, "text"), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000,
          nullptr, &error);
      if (reply) g_variant_unref(reply);
      done = true;
    });
    try {
      fakes::wait_until(
          [&] {
            g_main_context_iteration(nullptr, FALSE);
            return done.load();
          },
          "the answer to ComposeEmail");
    } catch (...) {
      call.join();
      throw;
    }
    call.join();
    return error;
  };

  GError* first = compose("file:///tmp/a.txt");
  EXPECT_EQ(first, nullptr) << first->message;
  GError* second = compose("file:///tmp/b.txt");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(g_error_matches(second, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
      << second->message;
  g_dbus_error_strip_remote_error(second);
  EXPECT_STREQ(second->message, "busy with 8 earlier hand-overs");
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[1].file_uris, std::vector<std::string>{"file:///tmp/b.txt"});
  EXPECT_EQ(offered[1].text, "text");
  if (first) g_error_free(first);
  g_error_free(second);
  g_object_unref(caller);
  g_object_unref(service);
}

}  // namespace

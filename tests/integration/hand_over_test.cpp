// Hand-overs from other programs: however many name files that never answer, the lock's
// commands still answer, and the caller on the bus hears why one was refused.
#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <future>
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
#include "platform/linux/services.h"
#include "platform/linux/shell_ui.h"
#include "private_bus.h"
#include "services/services.h"
#include "shell/run.h"

namespace {

using nlohmann::json;
using Kind = platform::AuthOutcome::Kind;
using velsor_test::LockedShell;

int threads_of_the_process() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// 300 hand-overs name files on a share that never answers while the lock's commands and the
// cover's Unlock come in.
TEST(HandOvers, ThreeHundredThatNeverAnswerHoldUpNoLockCommand) {
  LockedShell shell;
  ASSERT_TRUE(shell.started);
  auto& fw = shell.fw;

  // Never answers: the threads it holds stay out for the rest of the process.
  auto& looking = *new std::atomic<int>(0);
  auto& never = *new std::shared_future<void>((new std::promise<void>)->get_future().share());
  shell.pending().inspect =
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
    auto answer = fw.services(platform::view_hand_over(
        {"file:///mnt/share/report-" + std::to_string(i) + ".pdf"}, ""));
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

  shell.expect_lock_commands_answer();

  // The next caller still hears why, and nothing of the refused ones reached the page.
  auto next = fw.services(platform::view_hand_over({"file:///mnt/share/next.pdf"}, ""));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), busy);
  EXPECT_EQ(looking, static_cast<int>(services::MAX_HAND_OVERS));
  EXPECT_TRUE(shell.pending().held.snapshot().empty());
}

// The page fetches 300 offered files from a share that went away after the offer: the reads
// hold a few threads of their own and no more, the lock's commands still answer, the fetches
// past the reads wait their turn until the reads have been silent for the limit and are then
// told why, and the files of all those stay held.
TEST(HandOvers, ThreeHundredReadsThatNeverAnswerHoldUpNoLockCommand) {
  LockedShell shell;
  ASSERT_TRUE(shell.started);
  auto& fw = shell.fw;
  auto file = (shell.dir.path() / "report.pdf").string();
  std::ofstream(file) << "pdf";
  std::vector<std::string> twenty(services::MAX_FILES, "file://" + file);
  for (std::size_t i = 1; i <= 15; ++i) {
    auto taken = fw.services(platform::view_hand_over(twenty, ""));
    ASSERT_TRUE(taken) << i << ": " << taken.error();
    fakes::wait_until([&] { return shell.pending().held.snapshot().size() == 20 * i; },
                      "hand-over " + std::to_string(i) + "'s files offered");
  }

  auto& reading = *new std::atomic<int>(0);
  auto& release = *new std::promise<void>;
  auto& released = *new std::shared_future<void>(release.get_future().share());
  shell.pending().read = [&](const services::Held& held,
                             const services::Progress&) -> services::FileBytes {
    ++reading;
    released.wait();
    return services::read_held(held);
  };
  // The share answers again, however the test ends, so that no read waits for ever.
  std::once_flag once;
  auto share_answers = [&] { std::call_once(once, [&] { release.set_value(); }); };
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } at_exit{share_answers};

  const int before = threads_of_the_process();
  const std::string busy =
      "Velsor Inbox is still busy reading 4 earlier files that have not answered; try again "
      "later.";
  std::vector<std::shared_ptr<fakes::Answer>> fetches;
  for (const auto& held : shell.pending().held.snapshot())
    fetches.push_back(shell.call("service_file", {{"id", held.id}}));
  fakes::wait_until([&] { return reading >= static_cast<int>(services::MAX_READS); },
                    "4 reads waiting on the share");
  // The reads' threads and the one that watches the waiting fetches.
  EXPECT_LE(threads_of_the_process() - before, static_cast<int>(services::MAX_READS) + 1);

  shell.expect_lock_commands_answer();
  EXPECT_EQ(reading, static_cast<int>(services::MAX_READS));
  for (std::size_t i = 0; i < fetches.size(); ++i)
    EXPECT_FALSE(LockedShell::answered(fetches[i])) << "fetch " << i << " answered early";

  // Silent for the limit: the waiting ones are told why, and so is the next fetch, at once.
  fw.fake_clock.advance(services::READ_LIMIT);
  for (std::size_t i = services::MAX_READS; i < fetches.size(); ++i)
    EXPECT_EQ(LockedShell::await_answer(fetches[i], "waiting fetch " + std::to_string(i)), busy);
  auto held = shell.pending().held.snapshot();
  EXPECT_EQ(held.size(), 300 - services::MAX_READS);
  ASSERT_FALSE(held.empty());
  auto next = shell.call("service_file", {{"id", held.front().id}});
  EXPECT_EQ(LockedShell::await_answer(next, "the next fetch's refusal"), busy);

  share_answers();
  for (std::size_t i = 0; i < services::MAX_READS; ++i)
    EXPECT_EQ(LockedShell::await_answer(fetches[i], "read " + std::to_string(i)), "bytes");
  for (const auto& f : fetches) {
    std::lock_guard l(f->m);
    EXPECT_EQ(f->count, 1);
    if (f->bytes) {
      EXPECT_EQ(*f->bytes, (std::vector<std::uint8_t>{'p', 'd', 'f'}));
    }
  }
  EXPECT_EQ(reading, static_cast<int>(services::MAX_READS));
  EXPECT_EQ(shell.pending().held.snapshot().size(), 300 - services::MAX_READS);
}

// The page fetches the 60 files of three hand-overs all at once, on the program's own threads:
// every one arrives with its own bytes.
TEST(HandOvers, SixtyFilesFetchedTogetherAllArrive) {
  LockedShell shell;
  ASSERT_TRUE(shell.started);
  auto& fw = shell.fw;
  std::map<std::string, std::string> contents;  // by path
  for (int n = 0; n < 3; ++n) {
    std::vector<std::string> uris;
    for (int i = 0; i < 20; ++i) {
      auto path = (shell.dir.path() / ("f" + std::to_string(n) + "-" + std::to_string(i))).string();
      // Sizes differ too, so that the reads end in no particular order.
      contents[path] = std::string(1 + 4096 * ((n * 20 + i) % 7), static_cast<char>('A' + i)) +
                       std::to_string(n);
      std::ofstream(path, std::ios::binary) << contents[path];
      uris.push_back("file://" + path);
    }
    auto taken = fw.services(platform::view_hand_over(uris, ""));
    ASSERT_TRUE(taken) << taken.error();
  }
  fakes::wait_until([&] { return shell.pending().held.snapshot().size() == 60; },
                    "the 60 files offered");
  std::vector<std::pair<std::string, std::shared_ptr<fakes::Answer>>> fetches;
  for (const auto& held : shell.pending().held.snapshot())
    fetches.emplace_back(held.path, shell.call("service_file", {{"id", held.id}}));
  for (const auto& [path, answer] : fetches) {
    EXPECT_EQ(LockedShell::await_answer(answer, "the fetch of " + path), "bytes") << path;
    std::lock_guard l(answer->m);
    if (answer->bytes) {
      EXPECT_EQ(std::string(answer->bytes->begin(), answer->bytes->end()), contents[path]);
    }
  }
  EXPECT_TRUE(shell.pending().held.snapshot().empty());
}

// ComposeEmail on a real bus: the caller is answered once the hand-over is taken, and a
// refused one is the call's error with the reason.
TEST(HandOvers, ARefusalReachesTheCallerOnTheBus) {
  testbus::PrivateBus bus;
  GDBusConnection* service = bus.connect();
  GDBusConnection* caller = bus.connect();
  const char* name = g_dbus_connection_get_unique_name(service);
  // What each call offered, copied while the handler runs (the view lasts no longer).
  std::vector<std::pair<std::vector<std::string>, std::string>> offered;
  auto exported = linux_adapters::export_hand_over(
      service, "/example/test", "example.test.Services",
      [&](platform::HandOver h) -> std::expected<void, std::string> {
        std::vector<std::string> uris;
        for (std::size_t i = 0; i < h.file_count; ++i) uris.emplace_back(h.file_uri(i));
        offered.emplace_back(std::move(uris), std::string(h.text));
        if (offered.size() == 1) return {};
        return std::unexpected("busy with 8 earlier hand-overs");
      });
  ASSERT_TRUE(exported) << exported.error();

  // The call waits on a thread of its own while this one runs the context that serves it. Its
  // own limit lies past the wait's, so that a call never served fails as the wait, by name,
  // and the thread still ends.
  const int call_limit = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(2 * fakes::AWAIT_LIMIT).count());
  auto compose = [&](const char* uri) {
    std::atomic<bool> done{false};
    GError* error = nullptr;
    std::thread call([&] {
      GVariantBuilder files;
      g_variant_builder_init(&files, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&files, "s", uri);
      GVariant* reply = g_dbus_connection_call_sync(
          caller, name, "/example/test", "example.test.Services", "ComposeEmail",
          g_variant_new("(ass)", &files, "text"), nullptr, G_DBUS_CALL_FLAGS_NONE, call_limit,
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
  EXPECT_EQ(offered[1].first, std::vector<std::string>{"file:///tmp/b.txt"});
  EXPECT_EQ(offered[1].second, "text");
  if (first) g_error_free(first);
  g_error_free(second);
  g_object_unref(caller);
  g_object_unref(service);
}

}  // namespace

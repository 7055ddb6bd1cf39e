#include "services/services.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "fakes/failing_random.h"
#include "fakes/fake_framework.h"
#include "fakes/temp_dir.h"
#include "fakes/wait.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1024 * 1024;

// A thread that a hand-over asked for, kept for the test to run.
struct Started {
  std::string name;
  std::function<void()> body;
};

struct Hand {
  Hand() {
    window = fw.add_window("main", "https://velsor.example/");
    app.manage<bridge::Bridge>("Bridge");
    app.manage<services::Pending>("services::Pending");
    pending().start = [this](std::string name,
                             std::function<void()> body) -> std::expected<void, std::string> {
      std::lock_guard l(m);
      if (name.starts_with("service-file-")) ++started_reads;
      auto& kind = name == "hand-over-watch"          ? watchers
                   : name == "fetch-watch"             ? fetch_watchers
                   : name.starts_with("service-file-") ? readers
                                                       : lookers;
      kind.push_back({std::move(name), std::move(body)});
      return {};
    };
    window->clear_calls();
  }
  services::Pending& pending() { return *app.state<services::Pending>(); }
  // Runs, on this thread, the threads started to look at files (or to read them), oldest
  // first.
  void run(std::deque<Started>& threads) {
    for (;;) {
      std::function<void()> body;
      {
        std::lock_guard l(m);
        if (threads.empty()) return;
        body = std::move(threads.front().body);
        threads.pop_front();
      }
      body();
    }
  }
  void run_lookers() { run(lookers); }
  // Asks for a held file as the page does; its answer comes once its read has run. The page
  // takes the bytes at once, unless the test keeps them untaken.
  std::shared_ptr<std::optional<services::FileBytes>> ask(const std::string& id) {
    auto answer = std::make_shared<std::optional<services::FileBytes>>();
    services::service_file(app, id, [this, answer](services::FileBytes bytes,
                                                   platform::Taken taken) {
      EXPECT_FALSE(*answer) << "answered twice";
      EXPECT_EQ(bytes.has_value(), static_cast<bool>(taken)) << "bytes come with their taken";
      *answer = std::move(bytes);
      if (!taken) return;
      std::unique_lock l(m);
      if (keep_untaken) return untaken.push_back(std::move(taken));
      l.unlock();
      taken();
    });
    return answer;
  }
  // The page takes the oldest answer it has not taken yet.
  void take_one() {
    platform::Taken taken;
    {
      std::lock_guard l(m);
      ASSERT_FALSE(untaken.empty()) << "no answer left to take";
      taken = std::move(untaken.front());
      untaken.pop_front();
    }
    taken();
  }
  // The reads started so far, in all.
  std::uint64_t reads_started() {
    std::lock_guard l(m);
    return started_reads;
  }
  // The page's fetch of a held file, its read (and no other) run at once.
  services::FileBytes fetch(const std::string& id) {
    std::size_t before = readers.size();
    auto answer = ask(id);
    if (readers.size() > before) {
      auto body = std::move(readers.back().body);
      readers.pop_back();
      body();
    }
    if (!*answer) return std::unexpected("no answer");
    return std::move(**answer);
  }
  // The text of a fetch's answer: "bytes …" or its error.
  static std::string text(const std::optional<services::FileBytes>& a) {
    if (!a) return "(no answer)";
    return *a ? "bytes " + std::string((*a)->begin(), (*a)->end()) : a->error();
  }
  // The thread started to look at hand-over `n`'s files.
  std::function<void()> looker(std::uint64_t n) {
    std::lock_guard l(m);
    for (auto& s : lookers)
      if (s.name == "hand-over-" + std::to_string(n)) return s.body;
    ADD_FAILURE() << "no thread for hand-over " << n;
    return [] {};
  }
  std::string file(const std::string& name, std::uint64_t size, char fill = 'x') {
    auto p = dir.path() / name;
    std::ofstream out(p, std::ios::binary);
    out << std::string(size, fill);
    return p.string();
  }
  // The ids of files named after the letters given, each `size` bytes of its own letter, handed
  // over and offered together.
  std::vector<std::string> offer_letters(const std::string& letters, std::uint64_t size) {
    services::Request r;
    for (char c : letters) r.files.push_back(file(std::string(1, c) + ".txt", size, c));
    auto e = compose(r);
    std::vector<std::string> ids;
    for (auto& f : e["files"]) ids.push_back(f["id"]);
    return ids;
  }
  // The "compose" event of a hand-over, once its files were looked at and the main loop ran.
  json compose(const services::Request& r) {
    auto taken = services::compose_email(app, r);
    EXPECT_TRUE(taken) << taken.error();
    run_lookers();
    fw.main_loop.run_pending();
    return events().back();
  }
  std::vector<json> events() {
    return app.state<bridge::Bridge>()->channel.with_locked(
        [](const bridge::Channel& c) { return std::vector<json>(c.events.begin(), c.events.end()); });
  }
  std::size_t held() { return app.state<services::Pending>()->held.snapshot().size(); }
  std::vector<std::string> names(const json& event) {
    std::vector<std::string> out;
    for (auto& f : event["files"]) out.push_back(f["name"]);
    return out;
  }

  fakes::TempDir dir;
  fakes::FakeFramework fw;
  core::App app{fw};
  std::shared_ptr<fakes::FakeWindow> window;
  std::mutex m;
  std::deque<Started> lookers, watchers, readers, fetch_watchers;
  std::uint64_t started_reads = 0;
  bool keep_untaken = false;
  // Last, so that answers never taken give their room back while the application is still here.
  std::deque<platform::Taken> untaken;
};

TEST(Services, OffersFilesWithinTheLimitsAndNotesTheRest) {
  Hand h;
  auto a = h.file("a.PDF", 10 * MiB), b = h.file("b.md", 10 * MiB), c = h.file("c.zip", 10 * MiB),
       d = h.file("d", 3 * MiB);
  fs::create_directory(h.dir.path() / "folder");
  ::mkfifo((h.dir.path() / "pipe").c_str(), 0600);
  services::Request r{{a, (h.dir.path() / "folder").string(), b, c, (h.dir.path() / "pipe").string(),
                       (h.dir.path() / "missing.txt").string(), d},
                      std::nullopt};
  auto e = h.compose(r);
  EXPECT_EQ(h.names(e), (std::vector<std::string>{"a.PDF", "b.md", "d"}));
  EXPECT_EQ(e["files"][0]["mime"], "application/pdf");
  EXPECT_EQ(e["files"][1]["mime"], "text/plain");
  EXPECT_EQ(e["files"][2]["mime"], "application/octet-stream");
  EXPECT_EQ(e["files"][2]["size"], 3 * MiB);
  EXPECT_EQ(e["files"][0]["id"].get<std::string>().size(), 12u);
  EXPECT_EQ(e["notes"], (json{"folder is a folder, not a file.",
                              "c.zip would take the attachments over the mail service's 25 MB limit.",
                              "pipe is a folder, not a file.",
                              "missing.txt: No such file or directory"}));
  // No full path of the user's reaches the page.
  EXPECT_EQ(e.dump().find(h.dir.path().string()), std::string::npos);
  EXPECT_EQ(e["body"], "");
  EXPECT_TRUE(e.dump().starts_with(R"({"bcc":[],"body":"","cc":[],"files":[{"id":")")) << e.dump();
  EXPECT_EQ(h.window->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST(Services, TwentyFilesAreLookedAtAndTheTwentyFirstIsNoted) {
  for (std::size_t count : {20u, 21u}) {
    Hand h;
    services::Request r;
    for (std::size_t i = 0; i < count; ++i) r.files.push_back(h.file("f" + std::to_string(i), 1));
    auto e = h.compose(r);
    EXPECT_EQ(e["files"].size(), 20u);
    EXPECT_EQ(e["notes"], count == 20 ? json::array() : json{"Only the first 20 files were attached."});
  }
}

TEST(Services, ExactlyTheBudgetFitsAndOneByteMoreDoesNot) {
  Hand h;
  auto e = h.compose({{h.file("a", services::MAX_TOTAL_BYTES - 1), h.file("b", 1), h.file("c", 1)},
                      std::nullopt});
  EXPECT_EQ(h.names(e), (std::vector<std::string>{"a", "b"}));
}

TEST(Services, TextIsCutAtTwoHundredThousandCharactersAndOnlyWithoutFiles) {
  Hand h;
  std::string e_acute = "\xC3\xA9";
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::vector<std::string> uris;
    std::string text;
    std::optional<std::string> body;
    std::size_t files;
  };
  const Case cases[] = {
      {{}, repeat(e_acute, 200'000), repeat(e_acute, 200'000), 0},
      {{}, repeat(e_acute, 200'001), repeat(e_acute, 200'000), 0},
      {{}, " \n\t ", std::nullopt, 0},
      {{"file://" + h.file("x.txt", 3)}, "selected", std::nullopt, 1},
      {{"file://elsewhere/etc/passwd", "https://velsor.example/a"}, "t", "t", 0},
      {{"file://localhost" + h.file("sp ace", 1).replace(h.dir.path().string().size() + 3, 1, "%20")},
       "",
       std::nullopt,
       1},
      {{"file:///etc/pass%00wd.txt"}, "", std::nullopt, 0},
      // White space is Unicode's, as everywhere else.
      {{}, "\xC2\xA0\xE2\x80\x83\xE3\x80\x80", std::nullopt, 0},
      {{"\xE3\x80\x80" "file://" + h.file("wide.txt", 1) + "\xC2\xA0"}, "", std::nullopt, 1},
      // Any file URL with an empty host counts, with or without the slashes of an authority.
      {{"file:" + h.file("bare.txt", 1), "file:bare.txt"}, "", std::nullopt, 1},
      // The scheme in any case, and nothing else that merely starts like it.
      {{"FiLe://" + h.file("upper.txt", 1), "files://x/y", "file"}, "", std::nullopt, 1},
      // Only what is taken must be text.
      {{}, "a\xFF", std::nullopt, 0},
      {{}, repeat("a", 200'000) + "\xFF", repeat("a", 200'000), 0},
  };
  for (const auto& c : cases) {
    auto r = services::read_hand_over(platform::view_hand_over(c.uris, c.text));
    EXPECT_EQ(r.text, c.body);
    EXPECT_EQ(r.files.size(), c.files);
  }
  auto spaced = services::read_hand_over(platform::view_hand_over(cases[5].uris, cases[5].text));
  EXPECT_EQ(fs::path(spaced.files[0]).filename(), "sp ace");
}

TEST(Services, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      // Every extension of the table.
      {"a.md", "text/plain"},
      {"a.txt", "text/plain"},
      {"a.csv", "text/csv"},
      {"a.pdf", "application/pdf"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.heic", "image/heic"},
      {"a.zip", "application/zip"},
      {"a.doc", "application/msword"},
      {"a.xls", "application/vnd.ms-excel"},
      {"a.ppt", "application/vnd.ms-powerpoint"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      // The extension is what follows the last dot, in any case.
      {"Report.PDF", "application/pdf"},
      {"photo.JpEg", "image/jpeg"},
      {"a.pdf.txt", "text/plain"},
      {"a.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"a.pdfx", "application/octet-stream"},
      {"odd.\xFF", "application/octet-stream"},
  };
  for (auto [name, mime] : cases) EXPECT_EQ(services::mime_for(name), mime) << name;
}

TEST(Services, AFileIsHeldFor120SecondsAndHandedOutOnce) {
  Hand h;
  auto e = h.compose({{h.file("a.txt", 5, 'a'), h.file("b.txt", 5, 'b'), h.file("c.txt", 5, 'c')},
                      std::nullopt});
  std::string a = e["files"][0]["id"], b = e["files"][1]["id"], c = e["files"][2]["id"];
  h.fw.fake_clock.advance(std::chrono::milliseconds(119'999));
  auto got = h.fetch(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "aaaaa");
  auto again = h.fetch(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "That file is no longer available.");
  h.fw.fake_clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(h.fetch(b).error(), "That file is no longer available.");
  EXPECT_EQ(h.fetch("unknown").error(), "That file is no longer available.");
  // The expired ones wait for the next hand-over's purge.
  EXPECT_EQ(h.held(), 2u);
  h.compose({});
  EXPECT_EQ(h.held(), 0u);
  (void)c;
}

TEST(Services, FetchHandsOutOnlyTheVersionOfTheFileThatWasOffered) {
  Hand h;
  std::string changed = ": the file changed after it was offered";
  auto other = h.file("other.txt", 4, 'o');
  // Rewritten in place at the same size, its modification time put back exactly: only the
  // change time tells this version from the one offered.
  auto put_back = [&](const std::string& p, const std::string& bytes) {
    struct stat offered {};
    ASSERT_EQ(::stat(p.c_str(), &offered), 0);
    struct stat now {};
    fakes::wait_until(
        [&] {
          std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << bytes;
          timespec times[2] = {{0, UTIME_OMIT}, offered.st_mtim};
          ::utimensat(AT_FDCWD, p.c_str(), times, 0);
          ::stat(p.c_str(), &now);
          // A file system whose clock has not ticked since the offer keeps the change time.
          return now.st_ctim.tv_sec != offered.st_ctim.tv_sec ||
                 now.st_ctim.tv_nsec != offered.st_ctim.tv_nsec;
        },
        "a change time past the offer's");
    ASSERT_EQ(now.st_ino, offered.st_ino);
    ASSERT_EQ(now.st_size, offered.st_size);
    ASSERT_EQ(now.st_mtim.tv_sec, offered.st_mtim.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, offered.st_mtim.tv_nsec);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> after_offer;
    std::string answer;  // the bytes, or the error after the name
    bool ok;  // answered with bytes
  };
  const Case cases[] = {
      {"same.txt", [](const std::string&) {}, "ffff", true},
      {"linked.txt", [&](const std::string& p) { fs::remove(p); fs::create_symlink(other, p); },
       changed, false},
      {"replaced.txt",
       [&](const std::string& p) {
         fs::copy_file(other, p + ".new");
         fs::rename(p + ".new", p);
       },
       changed, false},
      {"rewritten.txt", [&](const std::string& p) { put_back(p, "RRRR"); }, changed, false},
      {"grown.txt", [](const std::string& p) { std::ofstream(p, std::ios::app) << "MORE"; }, changed,
       false},
      {"shrunk.txt", [](const std::string& p) { fs::resize_file(p, 2); }, changed, false},
      {"gone.txt", [](const std::string& p) { fs::remove(p); }, ": No such file or directory",
       false},
      {"fifo.txt", [](const std::string& p) { fs::remove(p); ::mkfifo(p.c_str(), 0600); },
       ": not a regular file", false},
  };
  services::Request r;
  for (const auto& c : cases) r.files.push_back(h.file(c.name, 4, 'f'));
  // A link offered as the file it points to is that file.
  fs::create_symlink(r.files[0], h.dir.path() / "via-link.txt");
  r.files.push_back((h.dir.path() / "via-link.txt").string());
  auto e = h.compose(r);
  ASSERT_EQ(e["files"].size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) cases[i].after_offer(r.files[i]);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto got = h.fetch(e["files"][i]["id"]);
    std::string answer = got ? "bytes " + std::string(got->begin(), got->end()) : got.error();
    EXPECT_EQ(answer, c.ok ? "bytes " + c.answer : c.name + c.answer);
    // A failed read used the entry up.
    EXPECT_EQ(h.fetch(e["files"][i]["id"]).error(), services::GONE) << c.name;
  }
  auto linked = h.fetch(e["files"][std::size(cases)]["id"]);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(std::string(linked->begin(), linked->end()), "ffff");
}

TEST(Services, LookingAtTheFilesHoldsNeitherTheWindowNorTheHeldFiles) {
  Hand h;
  std::string earlier =
      h.compose({{h.file("earlier.txt", 3, 'e')}, std::nullopt})["files"][0]["id"];
  auto slow = h.file("slow.txt", 4);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool on_main = false;
  h.pending().inspect = [&](const std::string& path) {
    // On the main thread it would hang the window: say so instead of hanging the test.
    if (h.fw.main_loop.is_main_thread()) {
      on_main = true;
      return services::inspect_file(path);
    }
    entered.set_value();
    released.wait();
    return services::inspect_file(path);
  };
  h.window->clear_calls();
  ASSERT_TRUE(services::compose_email(h.app, {{slow}, std::nullopt}));
  ASSERT_FALSE(on_main);
  std::thread worker([&] { h.run_lookers(); });
  auto looking = entered.get_future();
  fakes::settled(looking, "the inspector to be entered");

  // While the metadata read hangs, the page fetches a file offered before, and the main
  // loop runs what is posted to it.
  // (No assertion may leave before the worker is released and joined.)
  auto got = h.fetch(earlier);
  EXPECT_EQ(got ? std::string(got->begin(), got->end()) : got.error(), "eee");
  bool ran = false;
  h.fw.main_loop.post([&] { ran = true; });
  h.fw.main_loop.run_pending();
  EXPECT_TRUE(ran);
  EXPECT_EQ(h.events().size(), 1u);

  release.set_value();
  worker.join();
  // Held, shown and sent only on the main thread.
  EXPECT_EQ(h.held(), 0u);
  EXPECT_TRUE(h.window->calls().empty());
  h.fw.main_loop.run_pending();
  EXPECT_EQ(h.held(), 1u);
  EXPECT_EQ(h.window->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  auto e = h.events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(h.names(e.back()), (std::vector<std::string>{"slow.txt"}));
}

TEST(Services, EventsReachThePageInTheOrderTheHandOversCame) {
  Hand h;
  auto a = h.file("a.txt", 1), b = h.file("b.txt", 1);
  ASSERT_TRUE(services::compose_email(h.app, {{a}, std::nullopt}));
  ASSERT_TRUE(services::compose_email(h.app, {{b}, std::nullopt}));
  // Text alone comes third and waits behind both.
  ASSERT_TRUE(services::compose_email(h.app, {{}, "third"}));
  // The second's files answer first; nothing goes while the first's are still out.
  h.looker(2)();
  h.fw.main_loop.run_pending();
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.held(), 0u);
  h.looker(1)();
  h.fw.main_loop.run_pending();
  auto e = h.events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(h.names(e[0]), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(h.names(e[1]), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(e[2]["body"], "third");
  EXPECT_EQ(h.held(), 2u);
}

TEST(Services, HandOversPastTheBoundAreRefusedAndLeaveNothing) {
  Hand h;
  auto f = h.file("f.txt", 1);
  // None of the threads has answered yet.
  for (std::size_t i = 0; i < services::MAX_HAND_OVERS; ++i)
    ASSERT_TRUE(services::compose_email(h.app, {{f}, std::nullopt})) << i;
  for (const services::Request& r : {services::Request{{f}, std::nullopt},
                                     services::Request{{}, "text"}}) {
    auto refused = services::compose_email(h.app, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Velsor Inbox is still busy with 8 earlier hand-overs whose files have not "
              "answered; try again later.");
  }
  EXPECT_EQ(h.lookers.size(), services::MAX_HAND_OVERS);  // no thread for the refused ones
  h.run_lookers();
  h.fw.main_loop.run_pending();
  EXPECT_EQ(h.events().size(), services::MAX_HAND_OVERS);  // nothing of the refused ones
  EXPECT_EQ(h.held(), services::MAX_HAND_OVERS);
  // Once their events have gone, the places are free again.
  EXPECT_EQ(h.names(h.compose({{f}, std::nullopt})), (std::vector<std::string>{"f.txt"}));
}

TEST(Services, AHandOverWithoutAThreadIsRefusedWithTheReason) {
  // The thread that gives up overdue hand-overs, or the one that looks at the files.
  for (const char* failing : {"hand-over-watch", "hand-over-1"}) {
    SCOPED_TRACE(failing);
    Hand h;
    auto started = h.pending().start;
    h.pending().start = [&](std::string name, std::function<void()> body)
        -> std::expected<void, std::string> {
      if (name == failing) return std::unexpected("failed to spawn thread: Resource temporarily unavailable");
      return started(std::move(name), std::move(body));
    };
    testing::internal::CaptureStderr();
    auto refused = services::compose_email(h.app, {{h.file("a.txt", 1)}, std::nullopt});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "services: a hand-over was refused: no thread to look at its files: failed to "
              "spawn thread: Resource temporarily unavailable\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Velsor Inbox could not look at the files: failed to spawn thread: Resource "
              "temporarily unavailable");
    // Nothing of it waits in line: the next one goes through on its own.
    h.pending().start = started;
    EXPECT_EQ(h.names(h.compose({{h.file("b.txt", 1)}, std::nullopt})),
              (std::vector<std::string>{"b.txt"}));
    EXPECT_EQ(h.events().size(), 1u);
  }
}

TEST(Services, AHandOverWhoseFilesDoNotAnswerIsGivenUpAndItsLateAnswerDropped) {
  Hand h;
  auto slow = h.file("slow.txt", 1), quick = h.file("quick.txt", 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  h.pending().inspect = [&](const std::string& path) {
    if (path == slow) {
      entered = true;
      released.wait();
    }
    return services::inspect_file(path);
  };
  ASSERT_TRUE(services::compose_email(h.app, {{quick, slow}, std::nullopt}));
  ASSERT_TRUE(services::compose_email(h.app, {{quick}, std::nullopt}));
  ASSERT_EQ(h.watchers.size(), 1u);
  std::thread hung(h.looker(1));
  h.looker(2)();
  std::thread watcher(h.watchers.front().body);
  // (No assertion may leave before both threads are joined.)
  fakes::wait_until([&] { return entered.load(); }, "the first hand-over's look at slow.txt");
  h.fw.fake_clock.await_sleepers(1);

  testing::internal::CaptureStderr();
  h.fw.fake_clock.advance(services::LOOK_LIMIT - std::chrono::milliseconds(1));
  h.fw.main_loop.run_pending();
  bool held_back = h.events().empty();
  h.fw.fake_clock.advance(std::chrono::milliseconds(1));
  // The watch ends once nothing is left to watch.
  watcher.join();
  std::string said = testing::internal::GetCapturedStderr();
  h.fw.main_loop.run_pending();
  auto e = h.events();

  release.set_value();
  hung.join();
  EXPECT_TRUE(held_back);
  EXPECT_EQ(said, "services: hand-over 1 given up: slow.txt gave no answer in 5 s\n");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(h.names(e[0]), (std::vector<std::string>{"quick.txt"}));
  // Its late answer is dropped.
  h.fw.main_loop.run_pending();
  EXPECT_EQ(h.events().size(), 1u);
  EXPECT_EQ(h.held(), 1u);
}

// The threads a test drives on the fake clock, joined however the test ends: on the way out
// of a wait that gave up, whatever holds them is let go first (the share answers, the clock
// runs on), so that the failure is reported rather than the run ended.
class Driven {
 public:
  explicit Driven(Hand& h) : h_(h) {}
  Driven(const Driven&) = delete;
  Driven& operator=(const Driven&) = delete;
  ~Driven() {
    if (capturing_) testing::internal::GetCapturedStderr();
    if (std::none_of(threads_.begin(), threads_.end(), [](auto& t) { return t.joinable(); }))
      return;
    let_go();
    // A deadline moved on meanwhile is passed too; a thread that still cannot end ends the run,
    // its line out first.
    fakes::wait_until(
        [&] {
          h_.fw.fake_clock.advance(std::chrono::hours(1));
          return std::all_of(done_.begin(), done_.end(), [](auto& done) { return done->load(); });
        },
        "the driven threads to end");
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  void start(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    done_.push_back(done);
    threads_.emplace_back([body = std::move(body), done] {
      body();
      *done = true;
    });
  }
  // The error stream from now until said(), also given back when a wait gives up between.
  void capture() {
    testing::internal::CaptureStderr();
    capturing_ = true;
  }
  std::string said() {
    capturing_ = false;
    return testing::internal::GetCapturedStderr();
  }
  // What an inspector that waits for the share waits on.
  void wait_for_share() const { released_.wait(); }
  bool share_answers() const {
    return released_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  void let_go() {
    std::call_once(once_, [&] { release_.set_value(); });
  }
  // Joins the i-th thread started, once it has ended (within the tests' limit).
  void join(std::size_t i) {
    fakes::wait_until([&] { return done_.at(i)->load(); }, "thread " + std::to_string(i) + " to end");
    threads_.at(i).join();
  }

 private:
  Hand& h_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<std::atomic<bool>>> done_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag once_;
  bool capturing_ = false;
};

// Given up, a hand-over still holds its thread, and with it its place, until the thread is
// back.
TEST(Services, AGivenUpHandOverKeepsItsPlaceUntilItsThreadIsBack) {
  Hand h;
  Driven d(h);
  auto slow = h.file("slow.txt", 1);
  h.pending().inspect = [&](const std::string& path) {
    d.wait_for_share();
    return services::inspect_file(path);
  };
  ASSERT_TRUE(services::compose_email(h.app, {{slow}, std::nullopt}));
  d.start(h.looker(1));
  d.start(h.watchers.front().body);
  h.fw.fake_clock.await_sleepers(1);
  d.capture();
  h.fw.fake_clock.advance(services::LOOK_LIMIT);
  d.join(1);
  d.said();
  std::size_t taken = 0;
  for (std::size_t i = 0; i < services::MAX_HAND_OVERS; ++i)
    taken += services::compose_email(h.app, {{slow}, std::nullopt}).has_value();
  EXPECT_EQ(taken, services::MAX_HAND_OVERS - 1);
  d.let_go();
  d.join(0);
  EXPECT_TRUE(services::compose_email(h.app, {{slow}, std::nullopt}));
}

// Hand-overs whose files have all answered only wait for the main loop: however many there
// are, none of them holds a place.
TEST(Services, AnsweredHandOversWaitingForTheMainLoopHoldNoPlace) {
  Hand h;
  auto f = h.file("f.txt", 1);
  for (int i = 0; i < 30; ++i) {
    auto taken = services::compose_email(h.app, {{f}, std::nullopt});
    EXPECT_TRUE(taken) << i << ": " << taken.error();
    h.run_lookers();
  }
  EXPECT_EQ(h.held(), 0u);
  h.fw.main_loop.run_pending();
  EXPECT_EQ(h.held(), 30u);  // each offered (the page's queue keeps the first 20 events)
}

// The limit is one file's silence, counted from the answer before it: a share that takes
// 0.4 s for each of 20 files (8 s in all) is waited for; one whose twelfth file is silent is
// given up exactly a limit after the eleventh answered, naming the twelfth.
TEST(Services, TheLimitCountsFromTheLastAnswerOfTheHandOversFiles) {
  using std::chrono::milliseconds;
  const milliseconds each{400};
  for (bool twelfth_silent : {false, true}) {
    SCOPED_TRACE(twelfth_silent ? "the twelfth silent" : "every file slow");
    Hand h;
    Driven d(h);
    services::Request r;
    for (int i = 0; i < 20; ++i) r.files.push_back("/mnt/share/f" + std::to_string(i) + ".pdf");
    std::atomic<int> asking{0}, answered{0};
    std::atomic<bool> silent{false};
    h.pending().inspect =
        [&](const std::string& path) -> std::expected<services::FileFacts, std::string> {
      if (twelfth_silent && path.ends_with("/f11.pdf")) {
        silent = true;
        d.wait_for_share();
      } else if (!d.share_answers()) {
        // Its time is fixed before the test may move the clock on.
        auto until = h.fw.fake_clock.now() + each;
        ++asking;
        h.fw.fake_clock.sleep_until(until);
      }
      ++answered;
      return services::FileFacts{.regular = true, .size = 1};
    };
    ASSERT_TRUE(services::compose_email(h.app, r));
    // The watcher first, asleep until the limit after the acceptance before any file answers.
    d.start(h.watchers.front().body);
    h.fw.fake_clock.await_entered(1);
    d.start(h.looker(1));
    const int answering = twelfth_silent ? 11 : 20;
    d.capture();
    for (int i = 1; i <= answering; ++i) {
      fakes::wait_until([&] { return asking == i; }, "the look at file " + std::to_string(i));
      h.fw.fake_clock.advance(each);
      fakes::wait_until([&] { return answered == i; }, "file " + std::to_string(i) + "'s answer");
    }
    std::string early;
    if (twelfth_silent) {
      // Silent since the eleventh answered, at 4.4 s: given up at 9.4 s, not a moment before.
      // The watcher, asleep until 5 s (the looker's 11 sleeps beside it), wakes once on the
      // way and goes back to sleep.
      fakes::wait_until([&] { return silent.load(); }, "the look at the twelfth file");
      h.fw.fake_clock.advance(services::LOOK_LIMIT - milliseconds(1));
      h.fw.fake_clock.await_entered(13);
      early = d.said();
      d.capture();
      h.fw.fake_clock.advance(milliseconds(1));
    } else {
      // Answered in time: the watcher wakes at the deadline, finds nothing to give up, ends.
      fakes::wait_until([&] { return h.fw.main_loop.pending() == 1; }, "the hand-over's answer");
      h.fw.fake_clock.advance(services::LOOK_LIMIT);
    }
    d.join(0);
    std::string said = d.said();
    d.let_go();
    d.join(1);
    h.fw.main_loop.run_pending();
    EXPECT_EQ(early, "");
    if (twelfth_silent) {
      EXPECT_EQ(said, "services: hand-over 1 given up: f11.pdf gave no answer in 5 s\n");
      EXPECT_TRUE(h.events().empty());
    } else {
      EXPECT_EQ(said, "");
      ASSERT_EQ(h.events().size(), 1u);
      EXPECT_EQ(h.events()[0]["files"].size(), 20u);
    }
  }
}

// The watch goes on past a hand-over that answered in time: a later one that never answers
// is still given up.
TEST(Services, TheWatchGoesOnAfterAHandOverAnswersInTime) {
  Hand h;
  Driven d(h);
  auto quick = h.file("quick.txt", 1), slow = h.file("slow.txt", 1);
  std::atomic<bool> go{false};
  h.pending().inspect = [&](const std::string& path) {
    if (path == slow) d.wait_for_share();
    while (!go && !d.share_answers()) std::this_thread::yield();
    return services::inspect_file(path);
  };
  ASSERT_TRUE(services::compose_email(h.app, {{quick}, std::nullopt}));
  h.fw.fake_clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(services::compose_email(h.app, {{slow}, std::nullopt}));
  d.start(h.looker(1));
  d.start(h.looker(2));
  d.start(h.watchers.front().body);
  h.fw.fake_clock.await_entered(1);  // asleep until the first one's deadline
  go = true;
  d.join(0);
  d.capture();
  h.fw.fake_clock.advance(services::LOOK_LIMIT - std::chrono::seconds(1));
  h.fw.fake_clock.await_entered(2);  // and then until the second one's
  h.fw.fake_clock.advance(std::chrono::seconds(1));
  d.join(2);
  std::string said = d.said();
  d.let_go();
  d.join(1);
  h.fw.main_loop.run_pending();
  EXPECT_EQ(said, "services: hand-over 2 given up: slow.txt gave no answer in 5 s\n");
  auto e = h.events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(h.names(e[0]), (std::vector<std::string>{"quick.txt"}));
}

// A generator that fails refuses a hand-over with files while its caller waits, and leaves
// nothing of it behind; text alone needs no ids.
TEST(Services, NoRandomIdsRefuseAHandOverOfFiles) {
  Hand h;
  auto f = h.file("f.txt", 1);
  {
    fakes::FailingRandom failing;
    testing::internal::CaptureStderr();
    auto refused = services::compose_email(h.app, {{f}, std::nullopt});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("services: a hand-over was refused: no ids for its files: ") +
                  fakes::FailingRandom::TEXT + "\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              std::string("Velsor Inbox could not take the files: ") + fakes::FailingRandom::TEXT);
    EXPECT_TRUE(h.lookers.empty());
    EXPECT_TRUE(h.watchers.empty());
    EXPECT_TRUE(services::compose_email(h.app, {{}, "text"}));
  }
  EXPECT_EQ(h.names(h.compose({{f}, std::nullopt})), (std::vector<std::string>{"f.txt"}));
  auto e = h.events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["body"], "text");
}

// However long the list or the text a caller hands over, only what is used is read: the
// paths up to one past the 20 looked at, and the text up to its limit, or up to its first
// byte that is not text. Past that lies a page that cannot be read.
TEST(Services, AHandOverIsReadNoFurtherThanItIsUsed) {
  std::size_t asked = 0;
  std::string uri;
  platform::HandOver many{1'000'000,
                          [&](std::size_t i) {
                            ++asked;
                            uri = "file:///mnt/share/f" + std::to_string(i) + ".pdf";
                            return std::string_view(uri);
                          },
                          "ignored"};
  auto r = services::read_hand_over(many);
  EXPECT_EQ(r.files.size(), services::MAX_FILES + 1);
  EXPECT_EQ(asked, services::MAX_FILES + 1);

  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t readable = (services::MAX_TEXT_CHARS / page + 1) * page;
  void* map = ::mmap(nullptr, readable + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* end = static_cast<char*>(map) + readable;  // the first byte that cannot be read
  ASSERT_EQ(::mprotect(end, page, PROT_NONE), 0);
  auto text_from = [&](const char* from) {
    return services::read_hand_over({0, {}, std::string_view(from, end + page - from)}).text;
  };
  std::memset(end - services::MAX_TEXT_CHARS, 'a', services::MAX_TEXT_CHARS);
  EXPECT_EQ(text_from(end - services::MAX_TEXT_CHARS), std::string(services::MAX_TEXT_CHARS, 'a'));
  end[-1] = '\xFF';
  EXPECT_EQ(text_from(end - 1), std::nullopt);
  ::munmap(map, readable + page);
}

const std::string BUSY =
    "Velsor Inbox is still busy reading 4 earlier files that have not answered; try again "
    "later.";

// The page fetches the files of three hand-overs all at once: MAX_READS are read at a time,
// the rest wait their turn, and every one is read, in the order asked, with its own bytes.
TEST(Services, SixtyFilesFetchedTogetherAllArriveInTheOrderAsked) {
  Hand h;
  std::vector<std::string> ids, contents;
  for (int n = 0; n < 3; ++n) {
    services::Request r;
    for (int i = 0; i < 20; ++i) {
      auto path = h.dir.path() / ("f" + std::to_string(n) + "-" + std::to_string(i) + ".txt");
      contents.push_back("file " + std::to_string(i) + " of hand-over " + std::to_string(n));
      std::ofstream(path, std::ios::binary) << contents.back();
      r.files.push_back(path.string());
    }
    auto e = h.compose(r);
    for (auto& f : e["files"]) ids.push_back(f["id"]);
  }
  ASSERT_EQ(ids.size(), 60u);
  std::vector<std::size_t> answered;
  std::vector<std::optional<services::FileBytes>> got(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    services::service_file(h.app, ids[i], [&, i](services::FileBytes bytes, platform::Taken taken) {
      answered.push_back(i);
      got[i] = std::move(bytes);
      if (taken) taken();
    });
  EXPECT_TRUE(answered.empty());
  EXPECT_TRUE(h.fetch_watchers.size() == 1 && h.lookers.empty());
  // Each read's end starts the next waiting one: never more than MAX_READS out.
  while (!h.readers.empty()) {
    EXPECT_EQ(h.readers.size(), std::min(services::MAX_READS, ids.size() - answered.size()));
    auto body = std::move(h.readers.front().body);
    h.readers.pop_front();
    body();
  }
  std::vector<std::size_t> in_order(ids.size());
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  EXPECT_EQ(answered, in_order);
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(h.text(got[i]), "bytes " + contents[i]) << i;
  EXPECT_EQ(h.held(), 0u);
}

// Behind reads that answer, a fetch waits; behind reads that hold every place and of which
// none has started or ended for READ_LIMIT, the waiting fetches are refused, and so is a fetch
// that comes then, each file held again in its place. Once a read answers, fetches go on.
TEST(Services, FetchesBehindReadsThatDoNotAnswerAreRefusedAndKeepTheirFiles) {
  using std::chrono::seconds;
  Hand h;
  Driven d(h);
  auto ids = h.offer_letters("abcdefgh", 2);
  std::vector<std::shared_ptr<std::optional<services::FileBytes>>> asked;
  for (std::size_t i = 0; i < 6; ++i) asked.push_back(h.ask(ids[i]));  // a to d read, e and f wait
  ASSERT_EQ(h.readers.size(), services::MAX_READS);
  ASSERT_EQ(h.fetch_watchers.size(), 1u);
  d.start(h.fetch_watchers.front().body);
  h.fw.fake_clock.await_sleepers(1);
  // a answers 6 s in, and e takes its place: the limit counts from then, so the watch wakes
  // at 10 s and sleeps on.
  h.fw.fake_clock.advance(seconds(6));
  h.readers.front().body();
  h.readers.pop_front();
  h.fw.fake_clock.advance(seconds(4));
  h.fw.fake_clock.await_entered(2);
  d.capture();
  h.fw.fake_clock.advance(seconds(6));
  d.join(0);
  EXPECT_EQ(d.said(), "services: 4 reads gave no answer in 10 s; waiting fetches refused: 1\n");
  EXPECT_EQ(h.text(*asked[0]), "bytes aa");
  EXPECT_EQ(h.text(*asked[5]), BUSY);
  EXPECT_FALSE(*asked[4]);  // its read is under way
  EXPECT_EQ(h.text(*h.ask(ids[6])), BUSY);
  std::vector<std::string> held;
  for (const auto& f : h.pending().held.snapshot()) held.push_back(f.id);
  EXPECT_EQ(held, (std::vector<std::string>{ids[5], ids[6], ids[7]}));

  // b answers at last, and with it the share: fetches are read again.
  h.readers.front().body();
  h.readers.pop_front();
  auto again = h.ask(ids[5]);
  h.run(h.readers);
  EXPECT_EQ(h.text(*asked[1]), "bytes bb");
  EXPECT_EQ(h.text(*asked[4]), "bytes ee");
  EXPECT_EQ(h.text(*again), "bytes ff");
  EXPECT_EQ(h.text(h.fetch(ids[6])), "bytes gg");
  EXPECT_TRUE(h.fetch_watchers.size() == 1);  // none was needed since
}

// Every file the hand-overs hold may wait its turn: twelve hand-overs' 240 files fetched at
// once, nothing hung, are all read, none refused.
TEST(Services, EveryHeldFileFetchedAtOnceWaitsItsTurn) {
  Hand h;
  auto f = h.file("f.txt", 1, 'f');
  std::vector<std::string> ids;
  for (int n = 0; n < 12; ++n) {
    auto e = h.compose({std::vector<std::string>(services::MAX_FILES, f), std::nullopt});
    for (auto& o : e["files"]) ids.push_back(o["id"]);
  }
  std::vector<std::shared_ptr<std::optional<services::FileBytes>>> asked;
  for (const auto& id : ids) asked.push_back(h.ask(id));
  h.run(h.readers);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(h.text(*asked[i]), "bytes f") << i;
  EXPECT_EQ(h.held(), 0u);
}

// The files of a fake share that says what each one holds: `size` as offered, and as bytes
// the file's own path.
struct Share {
  explicit Share(Hand& h) : h(h) {
    h.pending().inspect = [this](const std::string& path)
        -> std::expected<services::FileFacts, std::string> {
      return services::FileFacts{.regular = true, .size = sizes.at(path)};
    };
    h.pending().read = [this](const services::Held& held,
                              const services::Progress& progress) -> services::FileBytes {
      read.push_back(held.path);
      if (held.path.ends_with("-gone")) return std::unexpected(held.name + ": gone");
      if (piece_time.count())
        for (std::uint64_t done = 0; done < held.size; done += PIECE) {
          this->h.fw.fake_clock.advance(piece_time);
          progress();
        }
      return std::vector<std::uint8_t>(held.path.begin(), held.path.end());
    };
  }
  // One hand-over of the files named, each of its size; their ids in order.
  std::vector<std::string> offer(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    services::Request r;
    for (const auto& [path, size] : files) {
      sizes[path] = size;
      r.files.push_back(path);
    }
    auto e = h.compose(r);
    std::vector<std::string> ids;
    for (auto& f : e["files"]) ids.push_back(f["id"]);
    return ids;
  }
  static constexpr std::uint64_t PIECE = 128 * 1024;
  Hand& h;
  std::map<std::string, std::uint64_t> sizes;
  std::vector<std::string> read;  // the paths read, in order (on the test's own thread)
  std::chrono::milliseconds piece_time{0};  // how long the share takes for each piece
};

// Ten hand-overs of a 24 MiB file each, fetched while the page takes none of the answers:
// what is read ahead stays within READ_AHEAD_BYTES however long the page takes, a failed read
// holds no room, and the rest are read one by one, in order, as the page takes the earlier
// ones (or drops them). The fetches waiting for the page outlive READ_LIMIT unrefused.
TEST(Services, BigFilesAreReadAheadOfThePageOnlyWithinTheBound) {
  Hand h;
  Driven d(h);
  Share share(h);
  h.keep_untaken = true;
  std::vector<std::string> ids, paths;
  for (int i = 0; i < 10; ++i) {
    paths.push_back("/mnt/share/big-" + std::to_string(i) + (i == 0 ? "-gone" : ""));
    ids.push_back(share.offer({{paths.back(), services::MAX_TOTAL_BYTES}}).at(0));
  }
  std::vector<std::shared_ptr<std::optional<services::FileBytes>>> asked;
  for (const auto& id : ids) asked.push_back(h.ask(id));
  ASSERT_EQ(h.fetch_watchers.size(), 1u);
  d.start(h.fetch_watchers.front().body);
  d.capture();
  std::uint64_t given_back = 0;  // answers the page has taken or dropped
  // Bytes of the reads under way and of the answers not yet taken; the failed read holds none.
  auto ahead = [&] { return (h.reads_started() - 1 - given_back) * services::MAX_TOTAL_BYTES; };
  h.run(h.readers);
  EXPECT_EQ(h.reads_started(), 3u);  // the failed one's room went to the third
  EXPECT_EQ(h.text(*asked[0]), "big-0-gone: gone");
  EXPECT_EQ(ahead(), services::READ_AHEAD_BYTES);
  // The page stays busy for three limits: nothing more is read, nothing refused.
  for (std::uint64_t k = 1; k <= 3; ++k) {
    h.fw.fake_clock.await_entered(k);
    h.fw.fake_clock.advance(services::READ_LIMIT);
  }
  h.fw.fake_clock.await_entered(4);
  EXPECT_EQ(h.reads_started(), 3u);
  for (std::size_t i = 3; i < asked.size(); ++i) EXPECT_FALSE(*asked[i]) << i;
  // Each answer the page takes lets one more be read.
  for (std::size_t i = 3; i < asked.size(); ++i) {
    if (i == 5) {
      platform::Taken dropped;
      {
        std::lock_guard l(h.m);
        dropped = std::move(h.untaken.front());
        h.untaken.pop_front();
      }
      dropped = nullptr;  // never called: its room goes with it
    } else {
      h.take_one();
    }
    ++given_back;
    EXPECT_EQ(h.reads_started(), i + 1);
    h.run(h.readers);
    EXPECT_LE(ahead(), services::READ_AHEAD_BYTES) << i;
  }
  h.fw.fake_clock.advance(services::READ_LIMIT);
  d.join(0);  // nothing waits any more
  EXPECT_EQ(d.said(), "");
  EXPECT_EQ(share.read, paths);
  for (std::size_t i = 1; i < asked.size(); ++i)
    EXPECT_EQ(h.text(*asked[i]), "bytes " + paths[i]) << i;
}

// A share that gives its bytes slowly is answering: four 5 MiB photos at 400 KiB/s (13 s
// each) with the 16 small files of the same hand-over behind them, and none is refused.
TEST(Services, FetchesBehindASlowShareAreNeverRefused) {
  Hand h;
  Driven d(h);
  Share share(h);
  share.piece_time = std::chrono::milliseconds(320);
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (int i = 0; i < 20; ++i)
    files.emplace_back("/mnt/share/f" + std::to_string(i), i < 4 ? 5 * MiB : 64 * 1024);
  auto ids = share.offer(files);
  ASSERT_EQ(ids.size(), 20u);
  std::vector<std::shared_ptr<std::optional<services::FileBytes>>> asked;
  for (const auto& id : ids) asked.push_back(h.ask(id));
  ASSERT_EQ(h.fetch_watchers.size(), 1u);
  d.start(h.fetch_watchers.front().body);
  h.fw.fake_clock.await_entered(1);
  d.capture();
  // The reads move the clock on as they go, the watch waking behind them.
  h.run(h.readers);
  h.fw.fake_clock.advance(services::READ_LIMIT);
  d.join(0);
  EXPECT_EQ(d.said(), "");
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(h.text(*asked[i]), "bytes " + files[i].first) << i;
}

// The watch goes on after it has refused: once the reads have moved and stopped again, the
// fetch waiting behind them is refused too, not left unanswered.
TEST(Services, FetchesBehindReadsThatStopAgainAreRefusedToo) {
  Hand h;
  Driven d(h);
  auto ids = h.offer_letters("abcdefg", 1);
  std::vector<std::shared_ptr<std::optional<services::FileBytes>>> asked;
  for (std::size_t i = 0; i < 5; ++i) asked.push_back(h.ask(ids[i]));  // e waits
  ASSERT_EQ(h.fetch_watchers.size(), 1u);
  d.start(h.fetch_watchers.front().body);
  h.fw.fake_clock.await_sleepers(1);
  d.capture();
  h.fw.fake_clock.advance(services::READ_LIMIT);
  d.join(0);
  EXPECT_EQ(h.text(*asked[4]), BUSY);
  // a answers and f takes its place; g waits behind reads that then stop.
  h.readers.front().body();
  h.readers.pop_front();
  asked.push_back(h.ask(ids[5]));
  asked.push_back(h.ask(ids[6]));
  if (h.fetch_watchers.size() > 1) {
    d.start(h.fetch_watchers.back().body);
    h.fw.fake_clock.await_sleepers(1);
    h.fw.fake_clock.advance(services::READ_LIMIT);
    d.join(1);
  }
  d.said();
  EXPECT_EQ(h.text(*asked[6]), BUSY);
  EXPECT_FALSE(*asked[5]);  // its read is under way
}

// A read's place is free before its answer: the page that asks for the next file on hearing
// it has that file read, even while the other reads have been silent for long (and the one
// that answers gave no piece: its file is empty).
TEST(Services, TheNextFileAskedOnHearingAnAnswerIsRead) {
  Hand h;
  services::Request r{{h.file("a.txt", 0)}, std::nullopt};
  for (char c : std::string("bcde")) r.files.push_back(h.file(std::string(1, c) + ".txt", 1, c));
  std::vector<std::string> ids;
  auto e = h.compose(r);
  for (auto& f : e["files"]) ids.push_back(f["id"]);
  std::shared_ptr<std::optional<services::FileBytes>> next;
  services::service_file(h.app, ids[0], [&](services::FileBytes bytes, platform::Taken taken) {
    EXPECT_TRUE(bytes) << bytes.error();
    next = h.ask(ids[4]);
    if (taken) taken();
  });
  for (std::size_t i = 1; i < 4; ++i) h.ask(ids[i]);
  h.fw.fake_clock.advance(2 * services::READ_LIMIT);
  h.readers.front().body();
  h.readers.pop_front();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next) << h.text(*next);
  h.run(h.readers);
  EXPECT_EQ(h.text(*next), "bytes e");
}

// A fetch that must wait, when no thread can watch its wait, is answered why at once, and
// its file stays held.
TEST(Services, AFetchWhoseWaitCannotBeWatchedIsAnsweredWhy) {
  const std::string no_thread = "failed to spawn thread: Resource temporarily unavailable";
  Hand h;
  auto ids = h.offer_letters("abcde", 1);
  auto started = h.pending().start;
  h.pending().start = [&](std::string name,
                          std::function<void()> body) -> std::expected<void, std::string> {
    if (name == "fetch-watch") return std::unexpected(no_thread);
    return started(std::move(name), std::move(body));
  };
  for (std::size_t i = 0; i < 4; ++i) h.ask(ids[i]);
  testing::internal::CaptureStderr();
  auto e = h.ask(ids[4]);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "services: a file was not read: no thread to watch its wait: " + no_thread + "\n");
  EXPECT_EQ(h.text(*e), "Velsor Inbox could not read the file: " + no_thread);
  ASSERT_EQ(h.held(), 1u);
  h.run(h.readers);
  EXPECT_EQ(h.text(h.fetch(ids[4])), "bytes e");
}

// A refused file goes back among the files of its own hand-over, after every earlier one's.
TEST(Services, ARefusedFileGoesBackInItsPlaceAmongEveryHandOversFiles) {
  Hand h;
  auto first = h.offer_letters("abcdefgh", 1);
  auto second = h.offer_letters("xy", 1);
  for (std::size_t i = 0; i < 4; ++i) h.ask(first[i]);
  h.fw.fake_clock.advance(services::READ_LIMIT);
  EXPECT_EQ(h.text(*h.ask(second[1])), BUSY);
  std::vector<std::string> held;
  for (const auto& f : h.pending().held.snapshot()) held.push_back(f.id);
  EXPECT_EQ(held, (std::vector<std::string>{first[4], first[5], first[6], first[7], second[0],
                                            second[1]}));
  h.run(h.readers);
}

// A read whose thread cannot start answers why at once and gives its place back, and its file
// stays held in its place: at the fetch, however often, and when a place frees for a waiting
// fetch.
TEST(Services, AReadWithoutAThreadAnswersTheReasonAndKeepsNoPlace) {
  const std::string no_thread = "failed to spawn thread: Resource temporarily unavailable";
  const std::string line =
      "services: a file was not read: no thread to read it: " + no_thread + "\n";
  const std::string answer = "Velsor Inbox could not read the file: " + no_thread;
  Hand h;
  auto ids = h.offer_letters("abcdef", 1);
  auto started = h.pending().start;
  auto failing = [&](std::string name,
                     std::function<void()> body) -> std::expected<void, std::string> {
    if (name.starts_with("service-file-")) return std::unexpected(no_thread);
    return started(std::move(name), std::move(body));
  };
  h.pending().start = failing;
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i <= services::MAX_READS; ++i)
    EXPECT_EQ(h.text(h.fetch(ids[0])), answer) << i;
  std::string said = testing::internal::GetCapturedStderr();
  std::string lines;
  for (std::size_t i = 0; i <= services::MAX_READS; ++i) lines += line;
  EXPECT_EQ(said, lines);
  ASSERT_EQ(h.held(), ids.size());
  EXPECT_EQ(h.pending().held.snapshot()[0].id, ids[0]);

  // Every place is free: four reads start, a fifth waits, and its thread cannot start when a
  // place frees for it.
  h.pending().start = started;
  std::vector<std::shared_ptr<std::optional<services::FileBytes>>> asked;
  for (std::size_t i = 0; i < 5; ++i) asked.push_back(h.ask(ids[i]));
  ASSERT_EQ(h.readers.size(), services::MAX_READS);
  h.pending().start = failing;
  testing::internal::CaptureStderr();
  h.readers.front().body();
  h.readers.pop_front();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
  EXPECT_EQ(h.text(*asked[0]), "bytes a");
  EXPECT_EQ(h.text(*asked[4]), answer);
  std::vector<std::string> held;
  for (const auto& f : h.pending().held.snapshot()) held.push_back(f.id);
  EXPECT_EQ(held, (std::vector<std::string>{ids[4], ids[5]}));
  h.pending().start = started;
  h.run(h.readers);
  EXPECT_EQ(h.text(*asked[3]), "bytes d");
  EXPECT_EQ(h.text(h.fetch(ids[4])), "bytes e");  // read at once: its place was given back
}

// A read that ends by an internal error (a buffer it cannot have, say) still gives its place to
// the next fetch.
TEST(Services, AReadThatFailsInternallyGivesUpItsPlace) {
  Hand h;
  auto ids = h.offer_letters("abcde", 1);
  h.pending().read = [](const services::Held&, const services::Progress&) -> services::FileBytes {
    throw std::bad_alloc();
  };
  for (std::size_t i = 0; i < services::MAX_READS; ++i) h.ask(ids[i]);
  auto waiting = h.ask(ids[4]);
  h.pending().read = services::read_held;
  for (std::size_t i = 0; i < services::MAX_READS; ++i) {
    auto body = std::move(h.readers.front().body);
    h.readers.pop_front();
    EXPECT_THROW(body(), std::bad_alloc);
  }
  ASSERT_EQ(h.readers.size(), 1u);
  h.run(h.readers);
  EXPECT_EQ(h.text(*waiting), "bytes e");
}

// A share answers a read only once all it asked for has come: the file is asked for in
// pieces, each reported, so that a slow share shows its progress as it goes.
TEST(Services, AReadReportsEachPieceOfTheFile) {
  Hand h;
  h.compose({{h.file("big.bin", 1 * MiB, 'b')}, std::nullopt});
  auto held = h.pending().held.snapshot().at(0);
  int pieces = 0;
  auto bytes = services::read_held(held, [&] { ++pieces; });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->size(), 1 * MiB);
  EXPECT_GE(pieces, 8);
}

TEST(Services, KernelFilesAreNotHandedOut) {
  Hand h;
  auto e = h.compose({{"/proc/self/status"}, std::nullopt});
  ASSERT_EQ(e["files"].size(), 1u);  // the kernel calls it a regular file of no size
  EXPECT_EQ(h.fetch(e["files"][0]["id"]).error(), "status: not a regular file");
}

TEST(Services, RegistrationOffTheMainThreadSaysSo) {
  fakes::FakeFramework fw;
  core::App app{fw};
  fw.main_loop.set_main_thread(std::thread::id());
  testing::internal::CaptureStderr();
  services::register_provider(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "services: not on the main thread\n");
  EXPECT_FALSE(fw.services);
  fw.main_loop.set_main_thread(std::this_thread::get_id());
  services::register_provider(app);
  EXPECT_TRUE(fw.services);
}

}  // namespace

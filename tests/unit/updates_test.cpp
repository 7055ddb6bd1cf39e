/*
 * Tests the application's update steps, namely the timed thread, cycle, check, background and
 * manual installs, and the web check. They run against FakeUpdater, which scripts the feed's
 * answer, can hold an install until released and only counts restarts. A fake clock drives the
 * thread: tests wait until it sleeps, then advance time. Results are read from stderr lines,
 * posted banners, the fake's counters and the shared Found state (update, installed, announced,
 * installs). The racing fixtures start installs on other threads and release the held one only
 * after another task has joined it.
 */
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "fakes/wait.h"
#include "manifest/manifest.h"
#include "poll_fixture.h"

namespace {

using namespace std::chrono_literals;
using Record = platform::UpdateRecord;

using fakes::settled;

// The updater service as the update steps see it: a scripted feed, installs that can be held
// until the test lets them go, and a restart that is only counted.
class FakeUpdater : public platform::Updater {
 public:
  // Counts the call and wakes await_checks under the lock, then returns the scripted answer: a
  // record, nothing, or an error.
  std::expected<std::optional<Record>, std::string> check(std::string_view) override {
    std::lock_guard l(m);
    ++checks;
    cv.notify_all();
    return offer;
  }
  // The version is recorded and waiters are woken before blocking, so await_installs sees an
  // install that is still held.
  std::expected<void, std::string> download_and_install(const Record& r) override {
    std::unique_lock l(m);
    installs.push_back(r.version);
    cv.notify_all();
    // Waiting on cv unlocks m, so release can take the lock and clear hold. The result returned is
    // the one release stored.
    wait(l, [&] { return !hold; }, "the test to release the install of " + r.version);
    return install_result;
  }
  // A default-constructed expected<void> holds a value, so restarts succeed unless a test sets
  // restart_result.
  std::expected<void, std::string> restart() override {
    std::lock_guard l(m);
    ++restarts;
    return restart_result;
  }

  void offer_version(const std::string& v) {
    std::lock_guard l(m);
    offer = Record{v, "", "", "https://velsor.example/pkg", "sig"};
  }
  void offer_nothing() {
    std::lock_guard l(m);
    // A successful check with nothing to offer, unlike fail_checks, which makes the check itself
    // fail.
    offer = std::optional<Record>{};
  }
  void fail_checks(const std::string& e) {
    std::lock_guard l(m);
    offer = std::unexpected(e);
  }
  void await_installs(std::size_t n) {
    std::unique_lock l(m);
    wait(l, [&] { return installs.size() >= n; }, std::to_string(n) + " installs");
  }
  void await_checks(int n) {
    std::unique_lock l(m);
    wait(l, [&] { return checks >= n; }, std::to_string(n) + " checks");
  }
  // The result is stored before hold is cleared, both under the lock, so the woken install can
  // only return the new result.
  void release(std::expected<void, std::string> result) {
    std::lock_guard l(m);
    install_result = std::move(result);
    hold = false;
    cv.notify_all();
  }
  int check_count() {
    std::lock_guard l(m);
    return checks;
  }
  std::vector<std::string> install_list() {
    std::lock_guard l(m);
    return installs;
  }

  template <class Done>
  void wait(std::unique_lock<std::mutex>& l, Done done, const std::string& what) {
    // wait_for with a predicate returns false only when the predicate still fails at AWAIT_LIMIT;
    // the description then goes to fakes::timed_out.
    if (!cv.wait_for(l, fakes::AWAIT_LIMIT, done)) fakes::timed_out(what, fakes::AWAIT_LIMIT);
  }

  std::mutex m;
  std::condition_variable cv;
  // By default a check succeeds and offers nothing.
  std::expected<std::optional<Record>, std::string> offer = std::optional<Record>{};
  std::expected<void, std::string> install_result;
  std::expected<void, std::string> restart_result;
  // While true, download_and_install blocks after recording its version.
  bool hold = false;
  int checks = 0, restarts = 0;
  std::vector<std::string> installs;
};

// Compared with == and printed with << so gtest can show a mismatch. A banner without a body reads
// as an empty body.
struct Banner {
  std::string title, body;
  bool operator==(const Banner&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Banner& b) { return os << b.title << " / " << b.body; }

// The texts the update steps post, for a running version of 1.0.9 and an offered 1.1.0.
const Banner AVAILABLE{"Update available",
                       "Velsor Inbox 1.1.0 is ready. It will install in the background. Restart "
                       "Velsor Inbox when convenient."};
const Banner INSTALLED{"Update installed", "Velsor Inbox 1.1.0 is ready. Restart when convenient."};
const Banner RETRY{"Couldn't update", "Open Velsor Inbox and choose Check for Updates\u2026 to retry."};
const Banner CONNECTION{"Couldn't update", "Check your connection and try again."};
const Banner UP_TO_DATE{"You're up to date", "Velsor Inbox 1.0.9 is the latest version."};
const Banner DOWNLOADING{"Updating Velsor Inbox", "Downloading 1.1.0\u2026"};

// The application with the update state, the manifest and the fake updater service.
struct Env {
  std::unique_ptr<mailtest::Bench> owned = std::make_unique<mailtest::Bench>();
  // b stays valid after start_thread releases owned, because the released bench is never
  // destroyed.
  mailtest::Bench& b = *owned;
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  updates::Found& found;

  // found is bound before the body runs. The body attaches the manifest and keeps the fake as the
  // app's platform::Updater.
  Env() : found(updates::register_state(b.app)) {
    manifest::attach(b.app, std::make_shared<const manifest::AppManifest>(manifest::build()));
    b.app.keep<platform::Updater>(updater);
  }

  // The update thread runs for good: the bench it sleeps on stays for the rest of the run.
  void start_thread() {
    // Allocated and never deleted, so neither the vector nor the benches in it are destroyed at
    // exit while the thread may still use them.
    static auto* running = new std::vector<mailtest::Bench*>();
    running->push_back(owned.release());
    updates::start(b.app);
  }

  std::vector<Banner> banners() {
    std::vector<Banner> out;
    for (const auto& s : b.banners()) out.push_back({s.title, s.body.value_or("")});
    return out;
  }
};

// Each test gets a fresh Env through the fixture.
class Updates : public ::testing::Test, public Env {};

// await_sleepers(1) before each advance makes sure the thread is asleep, so no time passes unseen.
// Advancing 44s and then 1s shows the first check at exactly 45s. Advancing 43,199s and then 1s
// shows the next one exactly 43,200s, twelve hours, after the cycle ended.
TEST_F(Updates, FirstCheckAfter45sThenTwelveHoursAfterEachCycleEnds) {
  auto& clock = b.fw.fake_clock;
  ::testing::internal::CaptureStderr();
  start_thread();
  clock.await_sleepers(1);
  clock.advance(44s);
  EXPECT_EQ(updater->check_count(), 0);
  clock.advance(1s);
  updater->await_checks(1);
  clock.await_sleepers(1);
  clock.advance(43'199s);
  EXPECT_EQ(updater->check_count(), 1);
  clock.advance(1s);
  updater->await_checks(2);
  clock.await_sleepers(1);
  // The feed offers the running version: one line per check and no banner.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "update check: 1.0.9 is the latest\nupdate check: 1.0.9 is the latest\n");
  EXPECT_TRUE(banners().empty());
}

// Each failed check writes its error after "update check: " and posts the retry banner, not only
// the first time.
TEST_F(Updates, AFailingCycleWritesALineAndTheRetryBannerEveryTime) {
  auto& clock = b.fw.fake_clock;
  updater->fail_checks("the update feed could not be reached: connection refused");
  ::testing::internal::CaptureStderr();
  start_thread();
  clock.await_sleepers(1);
  clock.advance(45s);
  updater->await_checks(1);
  clock.await_sleepers(1);
  clock.advance(12h);
  updater->await_checks(2);
  clock.await_sleepers(1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "update check: the update feed could not be reached: connection refused\n"
            "update check: the update feed could not be reached: connection refused\n");
  EXPECT_EQ(banners(), (std::vector<Banner>{RETRY, RETRY}));
}

// The cycle announces, installs, records installed as 1.1.0 and clears the stored record. A later
// cycle makes no check, and check with true posts the installed banner again but returns an empty
// offer.
TEST_F(Updates, ANewVersionIsAnnouncedInstalledAndThenNoLongerAsked) {
  updater->offer_version("1.1.0");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(updates::cycle(b.app));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "update check: 1.1.0 is available (this is 1.0.9)\n");
  EXPECT_EQ(updater->install_list(), std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(found.installed.snapshot(), "1.1.0");
  EXPECT_FALSE(found.update.snapshot());
  EXPECT_EQ(banners(), (std::vector<Banner>{AVAILABLE, INSTALLED}));

  // Installed and waiting for a restart: the feed is not asked; only an announcing check says so.
  ASSERT_TRUE(updates::cycle(b.app));
  auto announced = updates::check(b.app, true);
  ASSERT_TRUE(announced);
  EXPECT_FALSE(*announced);
  EXPECT_EQ(updater->check_count(), 1);
  EXPECT_EQ(banners(), (std::vector<Banner>{AVAILABLE, INSTALLED, INSTALLED}));
}

// A failed cycle returns the error text with its banner flag, yet only the three announcements
// appear, so posting the failure banner is left to whoever runs the cycle. 1.1.0 is announced
// again only after 1.2.0 came between.
TEST_F(Updates, AVersionIsAnnouncedOnceUnlessAnotherCameBetween) {
  updater->offer_version("1.1.0");
  updater->install_result = std::unexpected("the update package's signature is not valid: x");
  auto first = updates::cycle(b.app);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "the update package's signature is not valid: x");
  EXPECT_TRUE(first.error().banner);
  EXPECT_FALSE(found.installed.snapshot());
  ASSERT_FALSE(updates::cycle(b.app));  // found again, not announced again
  updater->offer_version("1.2.0");
  ASSERT_FALSE(updates::cycle(b.app));
  updater->offer_version("1.1.0");
  ASSERT_FALSE(updates::cycle(b.app));
  auto titles = banners();
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0], AVAILABLE);
  EXPECT_EQ(titles[1].body,
            "Velsor Inbox 1.2.0 is ready. It will install in the background. Restart Velsor Inbox "
            "when convenient.");
  EXPECT_EQ(titles[2], AVAILABLE);
  EXPECT_EQ(updater->install_list().size(), 4u);  // each failed install used up its record
}

// With the lock on, both banners show the generic text, and the installed version still restarts
// once.
TEST_F(Updates, BannersAreMaskedWhileLocked) {
  b.set_locked(true);
  updater->offer_version("1.1.0");
  ASSERT_TRUE(updates::cycle(b.app));
  updates::manual_update(b.app);  // installed: restarts at once, the lock does not hold it back
  for (const auto& banner : banners())
    EXPECT_EQ(banner, (Banner{"Velsor Inbox", "You have a new notification"}));
  EXPECT_EQ(banners().size(), 2u);
  EXPECT_EQ(updater->restarts, 1);
}

// With a version already installed, the request neither checks nor posts a banner; it only
// restarts.
TEST_F(Updates, ManualRequestRestartsAtOnceWhenInstalled) {
  found.installed.with_locked([](auto& v) { v = "1.1.0"; });
  updates::on_user_request(b.app);
  EXPECT_EQ(updater->restarts, 0);  // started on the task pool, not run by the caller
  b.fw.pool.run_tasks();
  EXPECT_EQ(updater->restarts, 1);
  EXPECT_EQ(updater->check_count(), 0);
  EXPECT_TRUE(banners().empty());
}

// After a manual request, failures are written with "update: " rather than "update check: " and
// answered with the connection banner. A restart that fails still counts as one restart.
TEST_F(Updates, ManualRequestPaths) {
  struct Case {
    const char* name;
    std::function<void(FakeUpdater&)> feed;
    std::vector<Banner> banners;
    std::string err;
    int restarts;
  };
  const Case cases[] = {
      {"nothing new", [](FakeUpdater& u) { u.offer_nothing(); }, {UP_TO_DATE},
       "update check: 1.0.9 is the latest\n", 0},
      {"new version", [](FakeUpdater& u) { u.offer_version("1.1.0"); }, {AVAILABLE, DOWNLOADING},
       "update check: 1.1.0 is available (this is 1.0.9)\n", 1},
      {"feed unreachable", [](FakeUpdater& u) { u.fail_checks("the update feed could not be reached: timed out"); },
       {CONNECTION}, "update: the update feed could not be reached: timed out\n", 0},
      {"install fails",
       [](FakeUpdater& u) {
         u.offer_version("1.1.0");
         u.install_result = std::unexpected("the update package answered with status 404");
       },
       {AVAILABLE, DOWNLOADING, CONNECTION},
       "update check: 1.1.0 is available (this is 1.0.9)\nupdate: the update package answered with status 404\n", 0},
      {"restart impossible",
       [](FakeUpdater& u) {
         u.offer_version("1.1.0");
         u.restart_result = std::unexpected("the installed application /x is not executable");
       },
       {AVAILABLE, DOWNLOADING, CONNECTION},
       "update check: 1.1.0 is available (this is 1.0.9)\nupdate: the installed application /x is not executable\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env t;  // a fresh state for each case
    c.feed(*t.updater);
    ::testing::internal::CaptureStderr();
    updates::manual_update(t.b.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(t.banners(), c.banners);
    EXPECT_EQ(t.updater->restarts, c.restarts);
    // The manual install never marks a version installed: it restarts into it.
    EXPECT_FALSE(t.found.installed.snapshot());
  }
}

// A stored record is installed as it is, so no check is made and no announcement precedes the
// downloading banner.
TEST_F(Updates, ManualRequestInstallsAStoredRecordWithoutANewCheck) {
  found.update.with_locked([](auto& u) { u = Record{"1.1.0", "", "", "https://velsor.example/p", "s"}; });
  updates::manual_update(b.app);
  EXPECT_EQ(updater->check_count(), 0);
  EXPECT_EQ(updater->install_list(), std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(banners(), std::vector<Banner>{DOWNLOADING});
  EXPECT_EQ(updater->restarts, 1);
}

// The web check installs what it finds and answers update_installed without restarting. The third
// call makes no feed request, so the count stays at the two from the first two calls.
TEST_F(Updates, CheckForUpdatesAnswers) {
  auto nothing = updates::check_for_web(b.app);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->to_json(), R"({"current_version":"1.0.9","status":"up_to_date","update_version":null})");
  EXPECT_TRUE(banners().empty());

  updater->offer_version("1.1.0");
  auto fresh = updates::check_for_web(b.app);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->to_json(), R"({"current_version":"1.0.9","status":"update_installed","update_version":"1.1.0"})");
  EXPECT_EQ(banners(), (std::vector<Banner>{AVAILABLE, INSTALLED}));
  EXPECT_EQ(updater->restarts, 0);

  // Installed already: the feed is not asked.
  auto again = updates::check_for_web(b.app);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "update_installed");
  EXPECT_EQ(again->update_version, "1.1.0");
  EXPECT_EQ(updater->check_count(), 2);
}

// Both the check's error and the install's error come back as the service's text, and a failed
// install leaves nothing marked installed.
TEST_F(Updates, CheckForUpdatesFailsWithTheServiceText) {
  updater->fail_checks("the update feed answered with status 503");
  auto r = updates::check_for_web(b.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update feed answered with status 503");
  updater->offer_version("1.1.0");
  updater->install_result = std::unexpected("the update package's signature is not valid: y");
  r = updates::check_for_web(b.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update package's signature is not valid: y");
  EXPECT_FALSE(found.installed.snapshot());
}

// Another task holds the record of 1.1.0 and is still installing it.
class RacingInstalls : public Updates {
 protected:
  std::future<updates::Result> first;
  // Joined in the destructor, since it captures this and must not outlive the fixture.
  std::thread releaser;
  ~RacingInstalls() override {
    if (releaser.joinable()) releaser.join();
  }
  // check with false stores the record, then the held install starts on another thread.
  // await_installs returns once that install has recorded its version and blocked.
  void start_first_install() {
    updater->offer_version("1.1.0");
    updater->hold = true;
    ASSERT_TRUE(updates::check(b.app, false));
    first = std::async(std::launch::async, [this] { return updates::background_install(b.app, "1.1.0"); });
    updater->await_installs(1);
  }
  // A later check found 1.1.0 again; the first install ends (with `result`) only once a task
  // has taken that second record, so the task that took it meets the install under way.
  void store_second_record_then_release(std::expected<void, std::string> result) {
    found.update.with_locked([](auto& u) { u = Record{"1.1.0", "", "", "https://velsor.example/p", "s"}; });
    releaser = std::thread([this, result] {
      fakes::wait_until([this] { return !found.update.snapshot(); }, "a task to take the second record");
      updater->release(result);
    });
  }
};

// The second install finds the record taken by the first, waits for it and returns the first
// install's failure. Both report failure and nothing is marked installed.
TEST_F(RacingInstalls, TheTaskThatFindsTheRecordTakenAnswersTheOtherInstallsFailure) {
  start_first_install();
  auto second = std::async(std::launch::async, [this] { return updates::background_install(b.app, "1.1.0"); });
  updater->release(std::unexpected("the update package answered with status 500"));
  auto r = settled(second, "the second install");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update package answered with status 500");
  EXPECT_FALSE(settled(first, "the first install"));
  EXPECT_FALSE(found.installed.snapshot());
}

// The task holding the second record waits for the install under way instead of downloading again.
// The result is one download, one installed mark and one pair of banners.
TEST_F(RacingInstalls, ASecondRecordOfTheSameVersionWaitsInsteadOfInstallingAgain) {
  start_first_install();
  store_second_record_then_release({});
  ASSERT_TRUE(updates::background_install(b.app, "1.1.0"));
  ASSERT_TRUE(settled(first, "the first install"));
  EXPECT_EQ(updater->install_list(), std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(found.installed.snapshot(), "1.1.0");
  EXPECT_EQ(banners(), (std::vector<Banner>{AVAILABLE, INSTALLED}));
}

// The manual request joins the running install and restarts once it succeeds, with no check beyond
// the one that started it.
TEST_F(RacingInstalls, AManualRequestDuringTheInstallRestartsOnceItIsInPlace) {
  start_first_install();
  store_second_record_then_release({});
  updates::manual_update(b.app);
  ASSERT_TRUE(settled(first, "the first install"));
  EXPECT_EQ(updater->install_list().size(), 1u);
  EXPECT_EQ(updater->restarts, 1);
  EXPECT_EQ(updater->check_count(), 1);
}

// The update thread and a manual request meet on one install of 1.1.0 that fails: whichever
// of the two runs it, the user sees one "Couldn't update", the one that answers the request.
class OneFailedInstall : public Updates {
 protected:
  const std::string error = "the update package answered with status 500";
  // Keeps only the "Couldn't update" banners, retry and connection alike, so any second failure
  // banner would show.
  std::vector<Banner> failures() {
    std::vector<Banner> out;
    for (const auto& banner : banners())
      if (banner.title == "Couldn't update") out.push_back(banner);
    return out;
  }
  // Lets the held install fail once `joined` says the other task waits for it.
  std::thread release_when(std::function<bool()> joined) {
    // Polls joined until it holds, then fails the held install with error.
    return std::thread([this, joined] {
      fakes::wait_until(joined, "the other task to join the install");
      updater->release(std::unexpected(error));
    });
  }
  // True once the installs entry for 1.1.0 records that a user request waits on it.
  bool user_waits() {
    return found.installs.with_locked([](auto& installs) {
      auto it = installs.find("1.1.0");
      return it != installs.end() && it->second->user_waits;
    });
  }
};

// The thread's install is held, and the manual request joins it before it fails. The only failure
// banner is the connection one answering the request; the thread adds no retry banner.
TEST_F(OneFailedInstall, TheThreadsInstallWithAManualRequestWaiting) {
  auto& clock = b.fw.fake_clock;
  updater->offer_version("1.1.0");
  updater->hold = true;
  start_thread();
  clock.await_sleepers(1);
  clock.advance(45s);
  updater->await_installs(1);
  std::thread releaser = release_when([this] { return user_waits(); });
  updates::manual_update(b.app);
  releaser.join();
  clock.await_entered(2);  // the thread's cycle is over
  EXPECT_EQ(failures(), std::vector<Banner>{CONNECTION});
  EXPECT_EQ(updater->install_list().size(), 1u);
  EXPECT_EQ(updater->restarts, 0);
}

// Here the manual request starts the install from a stored record and the thread joins it later.
// There is still one download and one connection banner.
TEST_F(OneFailedInstall, TheManualInstallWithTheThreadWaiting) {
  auto& clock = b.fw.fake_clock;
  updater->offer_version("1.1.0");
  updater->hold = true;
  found.update.with_locked([](auto& u) { u = Record{"1.1.0", "", "", "https://velsor.example/p", "s"}; });
  auto manual = std::async(std::launch::async, [this] { updates::manual_update(b.app); });
  updater->await_installs(1);
  start_thread();
  clock.await_sleepers(1);
  clock.advance(45s);
  // The thread's check stores 1.1.0 again and announces it; the record is gone once the thread
  // has joined the install. Joining last, it must not take the request's banner, whichever of
  // the two wakes first.
  std::thread releaser = release_when(
      [this] { return found.announced.snapshot() == "1.1.0" && !found.update.snapshot(); });
  settled(manual, "the manual request");
  releaser.join();
  clock.await_entered(2);
  EXPECT_EQ(failures(), std::vector<Banner>{CONNECTION});
  EXPECT_EQ(updater->install_list().size(), 1u);
}

// The manual request joins a failing install and writes its error once with "update: ". It does
// not restart and ends on the connection banner.
TEST_F(RacingInstalls, AManualRequestDuringAFailingInstallReportsItsFailure) {
  start_first_install();
  store_second_record_then_release(std::unexpected("the update package answered with status 500"));
  ::testing::internal::CaptureStderr();
  updates::manual_update(b.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "update: the update package answered with status 500\n");
  EXPECT_FALSE(settled(first, "the first install"));
  EXPECT_EQ(updater->restarts, 0);
  EXPECT_EQ(banners().back(), CONNECTION);
}

}  // namespace

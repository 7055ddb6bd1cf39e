/*
 * Tests the app-lock commands against the fake framework. Lock builds an app with a manifest, one
 * main window, a LockState registered with the given config and lock flag, and a configuration
 * folder under a fresh temporary root. Each test drives commands such as lock_configure, lock_now,
 * lock_unlock, unlock_from_cover, lock_activity, lock_status and idle_tick. It then checks the
 * state fields, the bytes of app-lock.json, the reasons the fake authenticator was prompted with,
 * the "lock" events given to the page and the window's cover calls. Queued prompt answers and
 * clock advances set each case up before the call.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "applock/commands.h"
#include "manifest/manifest.h"
#include "fakes/fake_framework.h"

namespace {

namespace fs = std::filesystem;
using Kind = platform::AuthOutcome::Kind;
using nlohmann::json;
using std::chrono::seconds;

// The payloads the page should receive with each "lock" event.
const json LOCKED = {{"locked", true}, {"type", "lock"}};
const json UNLOCKED = {{"locked", false}, {"type", "lock"}};

// The exact bytes the config file must hold. For example, file_text(true, 5) gives {, then
// "enabled": true, and "minutes": 5 on two-space-indented lines, then } and a final newline.
std::string file_text(bool enabled, int minutes) {
  return std::string("{\n  \"enabled\": ") + (enabled ? "true" : "false") +
         ",\n  \"minutes\": " + std::to_string(minutes) + "\n}\n";
}

// The lock on the fake framework with a main window; the configuration folder is a temporary
// folder that does not exist yet.
struct Lock {
  explicit Lock(applock::Config config = {}, bool locked = false) {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/applock-test-XXXXXX";
    root = mkdtemp(pattern);
    // Two levels below the root, and neither exists yet, so configure must create both.
    fw.fake_paths.dir = root / "config" / "example.velsor.inbox";
    manifest::attach(app, std::make_shared<manifest::AppManifest>(
        manifest::build_for("https://velsor.example", "key")));
    window = fw.add_window("main", "https://velsor.example/");
    // Registered with the starting config and the clock's current time.
    state = &app.manage<applock::LockState>("applock::LockState", config, fw.fake_clock.now());
    // The starting lock flag is set afterwards, through the fields' locked accessor.
    state->fields.with_locked([&](applock::LockFields& f) { f.locked = locked; });
  }
  ~Lock() { fs::remove_all(root); }

  // The "lock" events the page received, oldest first.
  std::vector<json> events() { return window->view.take_events(); }
  // The files of the configuration folder with their bytes; empty when there is no folder.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code form makes a missing folder give an empty map instead of throwing.
    for (const auto& e : fs::directory_iterator(*fw.fake_paths.dir, ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      out[e.path().filename()] = text.str();
    }
    return out;
  }
  struct Fields {
    bool enabled, locked;
    std::uint32_t minutes;
    platform::MonoTime last_activity;
  };
  Fields fields() {
    // Copies the fields once so the four values are read together.
    auto f = state->fields.snapshot();
    return {f.enabled, f.locked, f.minutes, f.last_activity};
  }

  fs::path root;
  // Declared before app, which is built from it, and before auth, which refers into it; members
  // are built in this order.
  fakes::FakeFramework fw;
  fakes::FakeAuthenticator& auth = fw.fake_authenticator;
  core::App app{fw};
  std::shared_ptr<fakes::FakeWindow> window;
  applock::LockState* state;
};

struct ConfigureCase {
  const char* name;
  applock::Config start;
  bool start_locked;
  bool enabled;
  std::uint32_t minutes;
  bool available;
  std::optional<platform::AuthOutcome> prompt;  // the prompt's answer, when one is shown
  const char* reason;                           // "" when no prompt is expected
  std::optional<std::string> error;
  std::optional<std::string> file;  // none: no file written
  bool end_enabled;
  std::uint32_t end_minutes;
  bool end_locked;
};

TEST(LockConfigure, Table) {
  const platform::AuthOutcome yes{Kind::success, ""}, no{Kind::cancelled, ""};
  // Prompts come for switching on, loosening and switching off, and not for tightening or keeping
  // the same minutes. A refused prompt changes nothing without an error; a failed one returns its
  // message. Turning on 10 ends with 5 minutes, and 46 while staying off is stored as 60.
  const ConfigureCase cases[] = {
      {"switching on", {false, 5}, false, true, 10, true, yes, "turn on the app lock",
       std::nullopt, file_text(true, 5), true, 5, false},
      {"tightening", {true, 15}, false, true, 5, true, std::nullopt, "", std::nullopt,
       file_text(true, 5), true, 5, false},
      {"same minutes while locked", {true, 15}, true, true, 15, true, std::nullopt, "",
       std::nullopt, file_text(true, 15), true, 15, true},
      {"loosening", {true, 5}, false, true, 30, true, yes, "change the app lock", std::nullopt,
       file_text(true, 30), true, 30, false},
      {"switching off while locked", {true, 15}, true, false, 15, true, yes,
       "change the app lock", std::nullopt, file_text(false, 15), false, 15, false},
      {"staying off", {false, 5}, false, false, 46, false, std::nullopt, "", std::nullopt,
       file_text(false, 60), false, 60, false},
      {"refused prompt", {false, 5}, false, true, 5, true, no, "turn on the app lock",
       std::nullopt, std::nullopt, false, 5, false},
      {"failed prompt", {true, 5}, true, false, 5, true,
       platform::AuthOutcome{Kind::failed, "Authentication failure"}, "change the app lock",
       "Authentication failure", std::nullopt, true, 5, true},
      {"nothing to lock with", {false, 5}, false, true, 5, false, std::nullopt, "",
       "This computer has no login password set up, so there is nothing to lock with. "
       "Set one in the system's settings first.",
       std::nullopt, false, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lock lock(c.start, c.start_locked);
    // Switching off works even when available is false.
    lock.auth.caps.available = c.available;
    // Queues the answer the next prompt will give.
    if (c.prompt) lock.auth.then(c.prompt->kind, c.prompt->message);
    // Advanced 42 s so that last_activity equal to now proves the write happened at configure
    // time.
    lock.fw.fake_clock.advance(seconds(42));

    auto answer = applock::lock_configure(lock.app, c.enabled, c.minutes);

    std::vector<std::string> reasons;
    // An empty reason means no prompt should have been shown.
    if (*c.reason) reasons.push_back(c.reason);
    EXPECT_EQ(lock.auth.reasons, reasons);
    auto end = lock.fields();
    EXPECT_EQ(end.enabled, c.end_enabled);
    EXPECT_EQ(end.minutes, c.end_minutes);
    EXPECT_EQ(end.locked, c.end_locked);
    if (c.error) {
      EXPECT_EQ(answer, std::unexpected(*c.error));
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(answer->enabled, c.end_enabled);
      EXPECT_EQ(answer->minutes, c.end_minutes);
      EXPECT_EQ(answer->locked, c.end_locked);
      EXPECT_EQ(answer->available, c.available);
    }
    // The file is the only thing left in the folder: no temporary file stays behind.
    using Files = std::map<std::string, std::string>;
    Files expected;
    // The expected map has no temporary file in it.
    if (c.file) expected["app-lock.json"] = *c.file;
    EXPECT_EQ(lock.files(), expected);
    if (c.file) {
      EXPECT_EQ(end.last_activity, lock.fw.fake_clock.now());
      // Every change that was made is announced, a change that keeps both flags too.
      EXPECT_EQ(lock.events(), std::vector<json>{c.end_locked ? LOCKED : UNLOCKED});
    } else {
      EXPECT_TRUE(lock.events().empty());
    }
  }
}

TEST(LockConfigure, MakesPrivateFoldersReplacesTheFileAndReportsFolderFailures) {
  Lock lock({false, 5});
  // Two writes: the second replaces the first, and only one file remains.
  ASSERT_TRUE(applock::lock_configure(lock.app, false, 2).has_value());
  ASSERT_TRUE(applock::lock_configure(lock.app, false, 30).has_value());
  EXPECT_EQ(lock.files(), (std::map<std::string, std::string>{{"app-lock.json", file_text(false, 30)}}));
  // Both folders it made are the user's alone.
  EXPECT_EQ(fs::status(*lock.fw.fake_paths.dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(lock.root / "config").permissions(), fs::perms::owner_all);

  // The configuration folder is a file: the system's text, and nothing changes.
  fs::path blocker = lock.root / "blocker";
  std::ofstream(blocker) << "x";
  // The folder would sit under a regular file, so creating it fails with the system's "Not a
  // directory" text.
  lock.fw.fake_paths.dir = blocker / "example.velsor.inbox";
  EXPECT_EQ(applock::lock_configure(lock.app, false, 60), std::unexpected(std::string("Not a directory")));
  // The failed write leaves the stored minutes at 30.
  EXPECT_EQ(lock.fields().minutes, 30u);

  // With no configuration folder at all, the command refuses with its own text.
  lock.fw.fake_paths.dir = std::nullopt;
  EXPECT_EQ(applock::lock_configure(lock.app, false, 60), std::unexpected(std::string("no config folder")));
  EXPECT_EQ(lock.fields().minutes, 30u);
}

TEST(LockNow, EngagesOnlyASwitchedOnUnlockedLock) {
  struct Case {
    bool enabled, locked, end_locked;
    std::vector<json> events;
  } cases[] = {
      {false, false, false, {}},
      {true, true, true, {}},
      {true, false, true, {LOCKED}},
  };
  for (const auto& c : cases) {
    Lock lock({c.enabled, 5}, c.locked);
    // lock_now succeeds in every case; only the switched-on, unlocked lock engages and reports
    // LOCKED.
    EXPECT_TRUE(applock::lock_now(lock.app).has_value());
    EXPECT_EQ(lock.fields().locked, c.end_locked);
    EXPECT_EQ(lock.events(), c.events);
  }
}

TEST(LockUnlock, PromptsOnlyWhenEngaged) {
  struct Case {
    bool locked;
    std::optional<platform::AuthOutcome> prompt;
    std::expected<bool, std::string> answer;
    bool end_locked;
    std::vector<json> events;
  } cases[] = {
      {false, std::nullopt, true, false, {}},
      {true, platform::AuthOutcome{Kind::success, ""}, true, false, {UNLOCKED}},
      {true, platform::AuthOutcome{Kind::cancelled, ""}, false, true, {}},
      {true, platform::AuthOutcome{Kind::unavailable, "no display"},
       std::unexpected("This computer can't check who you are right now: no display"), true, {}},
  };
  for (const auto& c : cases) {
    Lock lock({true, 5}, c.locked);
    if (c.prompt) lock.auth.then(c.prompt->kind, c.prompt->message);
    lock.fw.fake_clock.advance(seconds(90));
    // Already unlocked answers true with no prompt. Cancelling answers false. An unavailable check
    // becomes an error that carries its message.
    EXPECT_EQ(applock::lock_unlock(lock.app), c.answer);
    EXPECT_EQ(lock.auth.reasons.size(), c.prompt ? 1u : 0u);
    if (c.prompt) {
      EXPECT_EQ(lock.auth.reasons[0], "unlock your mailbox");
    }
    auto end = lock.fields();
    EXPECT_EQ(end.locked, c.end_locked);
    // A successful unlock starts the idle time afresh.
    bool fresh = c.locked && !c.end_locked;
    // Advancing 90 s first means last_activity equals now only if the unlock reset it.
    EXPECT_EQ(end.last_activity == lock.fw.fake_clock.now(), fresh);
    EXPECT_EQ(lock.events(), c.events);
  }
}

TEST(LockCover, GoesUpBeforeTheLockIsReportedAndDownOnUnlock) {
  Lock lock({true, 5}, false);
  // What the cover was when each "lock" event was handed to the page.
  std::vector<bool> covered_at_report;
  // Runs each time the page is given an event, recording whether the cover was up at that moment.
  lock.window->view.on_evaluate = [&](const std::string&) {
    covered_at_report.push_back(lock.window->is_covered());
  };
  EXPECT_TRUE(applock::lock_now(lock.app));
  lock.fw.fake_clock.advance(seconds(1));
  lock.auth.then(Kind::success);
  EXPECT_EQ(applock::lock_unlock(lock.app), true);
  // The idle lock puts it up too.
  EXPECT_TRUE(applock::idle_tick(lock.app, lock.fw.fake_clock.now() + seconds(300)));
  EXPECT_EQ(covered_at_report, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(lock.window->calls(), (std::vector<std::string>{"cover", "uncover", "cover"}));
  EXPECT_EQ(lock.events(), (std::vector<json>{LOCKED, UNLOCKED, LOCKED}));
}

TEST(LockCover, ItsUnlockButtonPromptsAndShowsWhyItFailed) {
  Lock lock({true, 5}, true);
  lock.auth.then(Kind::unavailable, "no display");
  // The unavailable answer leaves the lock engaged and shows its text as the cover's note.
  applock::unlock_from_cover(lock.app);
  EXPECT_TRUE(lock.fields().locked);
  EXPECT_TRUE(lock.window->is_covered());
  EXPECT_EQ(lock.window->cover_note(), "This computer can't check who you are right now: no display");
  lock.auth.then(Kind::success);
  // A successful prompt unlocks, takes the cover down and clears the note.
  applock::unlock_from_cover(lock.app);
  EXPECT_FALSE(lock.fields().locked);
  EXPECT_FALSE(lock.window->is_covered());
  EXPECT_EQ(lock.window->cover_note(), "");
}

TEST(LockActivity, MovesTheIdleStartUnlessEngaged) {
  for (auto [enabled, locked] : {std::pair{false, false}, {true, false}, {true, true}}) {
    Lock lock({enabled, 5}, locked);
    auto before = lock.fields().last_activity;
    lock.fw.fake_clock.advance(seconds(30));
    EXPECT_TRUE(applock::lock_activity(lock.app).has_value());
    // The idle start moves even while the lock is switched off; only an engaged lock keeps it.
    EXPECT_EQ(lock.fields().last_activity, locked ? before : lock.fw.fake_clock.now());
  }
}

TEST(LockStatusCommand, CapabilitiesAndState) {
  Lock lock({true, 15}, true);
  // The two flags read as available and biometrics.
  lock.auth.caps = {true, true};
  auto status = applock::lock_status(lock.app);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->available);
  EXPECT_TRUE(status->biometrics);
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->minutes, 15u);
  EXPECT_TRUE(status->locked);
}

// The main thread answers from what the system has said so far, and offers the lock unless the
// account is known to have nothing to lock with.
TEST(LockStatusCommand, AvailableUnlessThereIsNothingToLockWith) {
  struct Case {
    const char* name;
    platform::AuthCapabilities caps;
    bool available;
  } cases[] = {
      {"a password", {true, false, std::nullopt}, true},
      {"no password", {false, false, std::nullopt}, false},
      {"no answer", {false, false, "the system's authentication service does not answer"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lock lock({true, 15}, true);
    lock.auth.caps = c.caps;
    // What waiting for the system would say: the main thread never asks it.
    lock.auth.settled = platform::AuthCapabilities{false, false, std::nullopt};
    auto status = applock::lock_status(lock.app);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->available, c.available);
  }
}

// Switching on goes by what the system says once its look is done, and says why it cannot.
TEST(LockConfigure, SwitchingOnSaysWhyTheSystemCannotCheck) {
  struct Case {
    const char* name;
    const char* cannot_tell;  // null: the system can tell
    std::string error;
  } cases[] = {
      {"no answer", "the system's authentication service does not answer",
       "This computer can't check who you are right now: the system's authentication service "
       "does not answer"},
      {"no password", nullptr,
       "This computer has no login password set up, so there is nothing to lock with. Set one "
       "in the system's settings first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lock lock({false, 5});
    // Switching on reads settled, not caps; cannot_tell turns into the "can't check" text, and its
    // absence into the no-password text.
    lock.auth.settled = platform::AuthCapabilities{false, false, std::nullopt};
    if (c.cannot_tell) lock.auth.settled->cannot_tell = c.cannot_tell;
    EXPECT_EQ(applock::lock_configure(lock.app, true, 5), std::unexpected(c.error));
    // The refusal comes before any prompt, file or event.
    EXPECT_TRUE(lock.auth.reasons.empty());
    EXPECT_FALSE(lock.fields().enabled);
    EXPECT_TRUE(lock.files().empty());
    EXPECT_TRUE(lock.events().empty());
  }
}

TEST(IdleTick, EngagesAfterTheIdleTime) {
  struct Case {
    const char* name;
    bool enabled, locked;
    std::uint32_t minutes;
    std::chrono::milliseconds activity;  // last activity, from the start
    seconds now;
    bool engages;
  } cases[] = {
      {"a second short", true, false, 1, seconds(0), seconds(59), false},
      {"one minute", true, false, 1, seconds(0), seconds(60), true},
      {"fractions dropped", true, false, 1, std::chrono::milliseconds(500), seconds(60), false},
      {"sixty minutes", true, false, 60, seconds(0), seconds(3600), true},
      {"switched off", false, false, 1, seconds(0), seconds(3600), false},
      {"already engaged", true, true, 1, seconds(0), seconds(3600), false},
      {"activity after now", true, false, 1, seconds(3600), seconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lock lock({c.enabled, c.minutes}, c.locked);
    auto start = lock.fw.fake_clock.now();
    // Sets last_activity directly, through the fields' locked accessor, to put the idle start
    // where each case needs it.
    lock.state->fields.with_locked([&](applock::LockFields& f) { f.last_activity = start + c.activity; });
    EXPECT_EQ(applock::idle_tick(lock.app, start + c.now), c.engages);
    EXPECT_EQ(lock.fields().locked, c.locked || c.engages);
    EXPECT_EQ(lock.events(), c.engages ? std::vector<json>{LOCKED} : std::vector<json>{});
  }
}

}  // namespace

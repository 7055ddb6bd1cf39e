/*
 * Pins how the app-lock settings are read and written. Config::parse accepts an object or a
 * two-element array and snaps minutes to the nearest choice, and to_file_text writes the form
 * parse reads back. Status::to_json gives the page's exact bytes. applock::load turns a missing
 * file into the defaults, but turns a file that is present yet unusable into a switched-on lock
 * with one stderr line. The LockLoad fixture gives each test its own temporary folder, and the
 * last tests register LockState on a fake framework to check the path, the lock and the timing
 * fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "applock/lock_state.h"
#include "core/app.h"
#include "fakes/fake_framework.h"
#include "fakes/settings_entries.h"
#include "fakes/wait.h"

namespace {

namespace fs = std::filesystem;
using applock::Config;
using namespace std::string_literals;

// One table row; name becomes the gtest case name through the instantiation's name generator, so
// it must be unique and made only of letters, digits and underscores.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Config> expected;  // none: a failure
};

class LockConfigParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LockConfigParse, Text) {
  auto got = Config::parse(GetParam().text);
  // With an expected value, the parse must succeed and match exactly; the error text is streamed
  // only to explain a failed assertion.
  if (GetParam().expected) {
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, *GetParam().expected);
  } else {
    EXPECT_FALSE(got.has_value()) << got->enabled << " " << got->minutes;
  }
}

// A missing or null enabled is false, and a missing or null minutes is 5, so "{}" gives {false,
// 5}. Minutes must be a plain non-negative integer that fits 32 bits (4294967295 passes,
// 4294967296 fails), and it is then snapped: 0 becomes 1, the maximum becomes 60, and 10 sits 5
// from both 5 and 15, so the tie goes to 5. The array form needs exactly two elements. Duplicate
// keys, a leading byte-order mark and trailing text fail, and unknown keys are skipped whatever
// they hold.
INSTANTIATE_TEST_SUITE_P(
    Table, LockConfigParse,
    ::testing::Values(
        ParseCase{"OnlyEnabled", R"({"enabled":true})", Config{true, 5}},
        ParseCase{"MinutesSnapTie", R"({"enabled":true,"minutes":10})", Config{true, 5}},
        ParseCase{"AnyOrder", R"({"minutes":30,"enabled":false})", Config{false, 30}},
        ParseCase{"EmptyObject", "{}", Config{false, 5}},
        ParseCase{"Nulls", R"({"enabled":null,"minutes":null})", Config{false, 5}},
        ParseCase{"AsWritten", "{\n  \"enabled\": true,\n  \"minutes\": 15\n}\n", Config{true, 15}},
        ParseCase{"SurroundingWhiteSpace", " \t\r\n{\"enabled\":true} \n", Config{true, 5}},
        ParseCase{"MinutesZero", R"({"minutes":0})", Config{false, 1}},
        ParseCase{"MinutesMax", R"({"minutes":4294967295})", Config{false, 60}},
        ParseCase{"SkippedNestedKey", R"({"enabled":true,"other":{"a":[1,{"b":[]}],"c":"x"}})",
                  Config{true, 5}},
        ParseCase{"SkippedKeysAnyValue", R"({"x":-1.5,"y":"s","z":null,"enabled":true})",
                  Config{true, 5}},
        ParseCase{"Array", "[true,30]", Config{true, 30}},
        ParseCase{"ArrayNulls", "[null,null]", Config{false, 5}},
        ParseCase{"ArrayOne", "[true]", std::nullopt},
        ParseCase{"ArrayThree", "[true,30,1]", std::nullopt},
        ParseCase{"ArrayEmpty", "[]", std::nullopt},
        ParseCase{"ArrayWrongType", R"([true,"30"])", std::nullopt},
        ParseCase{"MinutesFraction", R"({"minutes":7.5})", std::nullopt},
        ParseCase{"MinutesNegative", R"({"minutes":-1})", std::nullopt},
        ParseCase{"MinutesExponent", R"({"minutes":1e1})", std::nullopt},
        ParseCase{"MinutesWholeFloat", R"({"minutes":5.0})", std::nullopt},
        ParseCase{"MinutesTooBig", R"({"minutes":4294967296})", std::nullopt},
        ParseCase{"MinutesString", R"({"minutes":"5"})", std::nullopt},
        ParseCase{"EnabledString", R"({"enabled":"true"})", std::nullopt},
        ParseCase{"EnabledNumber", R"({"enabled":1})", std::nullopt},
        ParseCase{"EnabledTwice", R"({"enabled":true,"enabled":true})", std::nullopt},
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"OnlyWhiteSpace", " \n", std::nullopt},
        ParseCase{"TrailingText", R"({"enabled":true} x)", std::nullopt},
        ParseCase{"Bom", "\xEF\xBB\xBF{\"enabled\":true}", std::nullopt},
        ParseCase{"Scalar", "true", std::nullopt},
        ParseCase{"String", R"("enabled")", std::nullopt},
        ParseCase{"Null", "null", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Each input goes to the nearest of 1, 2, 5, 15, 30 and 60, with a tie going to the smaller. 3 is
// one from 2 and two from 5, so it gives 2. 22 is 7 from 15 and 8 from 30, so it gives 15, while
// 23 flips to 30. 45 ties between 30 and 60 and takes 30.
TEST(LockSnap, NearestChoiceTieToSmaller) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1},   {1, 1},   {2, 2},   {3, 2},   {4, 5},  {10, 5},          {22, 15},
      {23, 30}, {45, 30}, {46, 60}, {60, 60}, {61, 60}, {4294967295u, 60}};
  for (auto [in, out] : cases) EXPECT_EQ(applock::snap(in), out) << in;
}

// The written text is two-space indented and ends in a newline, and parsing it gives back the same
// Config, so both saved files reload unchanged.
TEST(LockConfigFile, ExactBytesAndReadBack) {
  Config on{true, 15};
  EXPECT_EQ(on.to_file_text(), "{\n  \"enabled\": true,\n  \"minutes\": 15\n}\n");
  EXPECT_EQ(Config::parse(on.to_file_text()), on);
  Config off{false, 60};
  EXPECT_EQ(off.to_file_text(), "{\n  \"enabled\": false,\n  \"minutes\": 60\n}\n");
  EXPECT_EQ(Config::parse(off.to_file_text()), off);
}

// The one place that pins the record's bytes: the page reads them as they stand.
TEST(LockStatus, JsonBytes) {
  // Keys come in a fixed order and the full choices list is written in every case; a default
  // Status writes minutes 5 with every flag false.
  struct Case {
    applock::Status status;
    const char* bytes;
  } cases[] = {
      {{}, R"({"available":false,"biometrics":false,"enabled":false,"minutes":5,)"
           R"("choices":[1,2,5,15,30,60],"locked":false})"},
      {{.available = true, .biometrics = false, .enabled = true, .minutes = 15, .locked = true},
       R"({"available":true,"biometrics":false,"enabled":true,"minutes":15,)"
       R"("choices":[1,2,5,15,30,60],"locked":true})"},
      {{.available = true, .biometrics = true, .enabled = true, .minutes = 60, .locked = false},
       R"({"available":true,"biometrics":true,"enabled":true,"minutes":60,)"
       R"("choices":[1,2,5,15,30,60],"locked":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.to_json(), c.bytes);
}

class LockLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and end in
    // exactly those six characters; a null return means no folder was made, and the test stops.
    std::string tmpl = (fs::path(::testing::TempDir()) / "velsor-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  // Removes the folder with everything written into it, so one test does not see another's files.
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode writes the text byte for byte, keeping any NUL or stray byte, and each call
  // replaces the same app-lock.json.
  fs::path write(const std::string& text) {
    auto p = dir / "app-lock.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir;
};

TEST_F(LockLoad, NoFileGivesTheDefaults) {
  ::testing::internal::CaptureStderr();
  // A path of none and a path that does not exist both give the defaults without a word on stderr.
  EXPECT_EQ(applock::load(std::nullopt), Config{});
  EXPECT_EQ(applock::load(dir / "missing.json"), Config{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LockLoad, AFileThatIsThereButUnusableKeepsTheLockOn) {
  const std::pair<const char*, std::string> cases[] = {
      {"trailing comma", "{\"enabled\":false,\"minutes\":15,}"},
      {"a float", "{\"enabled\":false,\"minutes\":15.0}"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"enabled\":false}"},
      {"empty", ""},
      {"not UTF-8", "{\"enabled\":false,\"note\":\"\xFF\"}"},
      {"a NUL after the object", "{\"enabled\":false}\0"s},
  };
  // Each of these files exists but cannot be parsed or read as text. load then keeps the lock
  // switched on with 5 minutes rather than honouring the enabled:false inside, and says so in
  // exactly one stderr line naming the file.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(applock::load(write(text)), (Config{true, 5}));
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("app-lock.json"), std::string::npos) << said;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(applock::load(dir), (Config{true, 5}));  // a folder, not a file
  ::testing::internal::GetCapturedStderr();
}

TEST_F(LockLoad, WhatIsNotAFileToReadKeepsTheLockOnAndNeverBlocks) {
  const std::string lock_off = R"({"enabled":false,"minutes":30})";
  auto file = dir / "app-lock.json";
  // Each load runs inside fakes::finishes with a label, which is how this test checks that a load
  // does not block on the entries below.
  auto load = [&file] {
    return fakes::finishes([file] { return applock::load(file); }, "the lock settings");
  };
  // Each unreadable entry kind is rebuilt fresh at the path holding the lock-off text. It must
  // give applock::UNREADABLE, with one line starting with the file name and an opening
  // parenthesis.
  for (const auto& entry : fakes::UNREADABLE_SETTINGS) {
    SCOPED_TRACE(entry.name);
    fs::remove_all(file);
    entry.make(file, lock_off);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load(), applock::UNREADABLE);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(said.starts_with("app-lock.json cannot be used (")) << said;
  }
  fs::remove_all(file);
  // This is the contrast case: through link_to_good_file the same text is read, and the lock
  // really is off.
  fakes::link_to_good_file(file, lock_off);
  EXPECT_EQ(load(), (Config{false, 30}));
}

TEST_F(LockLoad, ReadsTheFile) {
  // The array form, read from disk, with 22 snapped to 15.
  EXPECT_EQ(applock::load(write("[true,22]")), (Config{true, 15}));
}

TEST(LockState, PathAndRegistration) {
  fakes::FakeFramework fw;
  core::App app(fw);
  // With no config folder from the fake paths there is no lock file path; once a folder is set,
  // the path is app-lock.json inside it.
  EXPECT_EQ(applock::path(app), std::nullopt);
  fw.fake_paths.dir = "/cfg/example.velsor.inbox";
  EXPECT_EQ(applock::path(app), fs::path("/cfg/example.velsor.inbox/app-lock.json"));

  EXPECT_FALSE(applock::is_locked(app));  // nothing registered yet
  auto now = fw.clock().now();
  // Once LockState is managed, is_locked(app) reports it. config() gives minutes first and enabled
  // second, and the last activity starts at the time passed in.
  auto& state = app.manage<applock::LockState>("applock", Config{true, 30}, now);
  EXPECT_TRUE(applock::is_locked(app));  // switched on means engaged from the start
  EXPECT_EQ(state.config(), std::make_pair(30u, true));
  EXPECT_EQ(state.fields.snapshot().last_activity, now);
  EXPECT_FALSE(state.fields.snapshot().prompting);
}

TEST(LockState, SwitchedOffIsNotLocked) {
  // Config{} is switched off with 5 minutes, so the state starts unlocked.
  applock::LockState off(Config{}, platform::MonoTime{});
  EXPECT_FALSE(off.is_locked());
  EXPECT_EQ(off.config(), std::make_pair(5u, false));
  // A hand-made config still gives one of the choices.
  applock::LockState odd(Config{true, 7}, platform::MonoTime{});
  // 7 is 2 from 5 and 8 from 15, so config() reports 5.
  EXPECT_EQ(odd.config(), std::make_pair(5u, true));
}

}  // namespace

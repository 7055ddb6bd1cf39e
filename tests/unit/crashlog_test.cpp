/*
 * Checks the crash log: the exact text of an entry, where the log file goes for a given
 * environment, how entries are appended to a size-capped private file, and what a guarded failure,
 * an uncaught exception or an abort leaves behind. File tests get a fresh temporary folder in
 * SetUp, and TearDown removes it. Record tests also point XDG_STATE_HOME at that folder and
 * install the failure hook before each test. Death tests run the failing code in a child that
 * takes its folder from an environment variable the parent sets, then read the log the child left.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/thread.h"
#include "crashlog/crashlog.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file byte for byte; a file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode and a truncating stream, so the file ends up holding exactly `text` and nothing it
// had before.
void write_all(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// mkdtemp rewrites the trailing XXXXXX in place, hence the mutable string; on failure the test is
// marked failed but the unrewritten template is still returned.
fs::path make_temp_dir() {
  std::string tmpl = (fs::path(::testing::TempDir()) / "velsor-crashlog-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

// The entry's first line up to the version: "--- <seconds> v1.0.9 "; answers the seconds.
std::optional<long long> header_seconds(const std::string& text) {
  if (!text.starts_with("--- ")) return {};
  std::size_t end = text.find(' ', 4);
  // end == 4 refuses a header with no digits before the next space, and the 8-byte compare pins
  // the version marker; for "--- 1700000000 v1.0.9 thread" end is 14 and the digits are
  // "1700000000".
  if (end == std::string::npos || end == 4 || text.compare(end, 8, " v1.0.9 ") != 0) return {};
  std::string digits = text.substr(4, end - 4);
  // Only plain decimal digits get through, so a sign or any other character gives no value before
  // stoll sees it.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return {};
  return std::stoll(digits);
}

// The search restarts one byte past each match, so overlapping matches count too; the tests count
// entries by their "--- " prefix.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An entry is a header line, "panic:" with the message, "at" with the location, then the backtrace
// text and a closing newline.
TEST(CrashlogFormat, ExactBytes) {
  EXPECT_EQ(crashlog::format_entry(1700000000, "1.0.9", "main",
                                   {"error while building Velsor Inbox: Setup(\"x\")",
                                    "src/shell/run.cpp:42:7"},
                                   "0: a\n1: b"),
            "--- 1700000000 v1.0.9 thread 'main'\n"
            "panic: error while building Velsor Inbox: Setup(\"x\")\n"
            "at src/shell/run.cpp:42:7\n"
            "0: a\n1: b\n");
  // With no message or location the placeholders stand in, and an empty backtrace still leaves its
  // own empty line, hence the final "\n\n".
  EXPECT_EQ(crashlog::format_entry(0, "1.0.9", "(unnamed)", {}, ""),
            "--- 0 v1.0.9 thread '(unnamed)'\npanic: (no message)\nat (unknown)\n\n");
}

struct PathCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<fs::path> expected;
};

class CrashlogPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CrashlogPath, FromEnvironment) {
  const auto& env = GetParam().env;
  // log_path reads names through the given callable, not the process environment; an unset name
  // answers nullptr, and c_str points into the map, which outlives the call.
  auto got = crashlog::log_path([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(got, GetParam().expected);
}

// XDG_STATE_HOME is used only when set, non-empty and absolute; otherwise HOME/.local/state; with
// no usable HOME there is no path. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Table, CrashlogPath,
    ::testing::Values(
        PathCase{"StateHomeWins", {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}},
                 fs::path("/s/Velsor Inbox/crash.log")},
        PathCase{"OnlyStateHome", {{"XDG_STATE_HOME", "/s"}}, fs::path("/s/Velsor Inbox/crash.log")},
        PathCase{"OnlyHome", {{"HOME", "/h"}}, fs::path("/h/.local/state/Velsor Inbox/crash.log")},
        PathCase{"EmptyStateHome", {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}},
                 fs::path("/h/.local/state/Velsor Inbox/crash.log")},
        PathCase{"RelativeStateHome", {{"XDG_STATE_HOME", "rel"}, {"HOME", "/h"}},
                 fs::path("/h/.local/state/Velsor Inbox/crash.log")},
        PathCase{"Neither", {}, std::nullopt},
        PathCase{"EmptyHome", {{"HOME", ""}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class CrashlogFile : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(CrashlogFile, CreatesMissingFoldersAndAppendsPrivately) {
  auto file = dir / "a" / "b" / "Velsor Inbox" / "crash.log";
  // With the mask at zero, the modes checked below come from append_entry's own creation modes,
  // not from whatever mask the test process had.
  mode_t old_mask = ::umask(0);
  crashlog::append_entry(file, "one\n");
  ::umask(old_mask);
  // The second append runs under the restored mask and must add to the file rather than replace
  // it.
  crashlog::append_entry(file, "two\n");
  EXPECT_EQ(read_all(file), "one\ntwo\n");
  EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// The limit is written out: a constant that drifted would carry the test along with it.
TEST_F(CrashlogFile, LogAtTheLimitGrows) {
  auto file = dir / "crash.log";
  // Exactly 256000 bytes: a log at the limit is kept and appended to.
  std::string old(256'000, 'x');
  write_all(file, old);
  crashlog::append_entry(file, "new\n");
  EXPECT_EQ(read_all(file), old + "new\n");
}

TEST_F(CrashlogFile, LogAboveTheLimitStartsAfresh) {
  auto file = dir / "crash.log";
  // One byte over the limit, so the old content is dropped and only the new entry remains.
  write_all(file, std::string(256'001, 'x'));
  crashlog::append_entry(file, "new\n");
  EXPECT_EQ(read_all(file), "new\n");
}

TEST_F(CrashlogFile, UncreatableFolderIsSilent) {
  // A regular file where a folder is needed makes creating the folders fail; append_entry must
  // neither throw nor touch that file.
  write_all(dir / "plain", "a file, not a folder");
  EXPECT_NO_THROW(crashlog::append_entry(dir / "plain" / "sub" / "crash.log", "x\n"));
  EXPECT_EQ(read_all(dir / "plain"), "a file, not a folder");
}

// Points the crash log at a temporary folder for one test and puts the environment back.
class CrashlogRecord : public CrashlogFile {
 protected:
  // The base SetUp runs first so that dir exists before it is exported; the earlier value is kept
  // so TearDown can put it back.
  void SetUp() override {
    CrashlogFile::SetUp();
    if (const char* v = std::getenv("XDG_STATE_HOME")) saved = v;
    ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
    // With this hook, failures caught by run_guarded are written to the crash log.
    core::set_failure_hook(crashlog::record_guarded_failure);
  }
  void TearDown() override {
    // The environment is restored before the base TearDown deletes the folder it pointed to.
    if (saved) {
      ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    CrashlogFile::TearDown();
  }
  // Where log_path puts the file once XDG_STATE_HOME is dir.
  fs::path log() const { return dir / "Velsor Inbox" / "crash.log"; }
  std::optional<std::string> saved;
};

// One failure comes from internal_error, which carries its source position; the other is a plain
// std::runtime_error with none, so its entry says "(unknown)". run_guarded returns after each, so
// both threads end normally.
TEST_F(CrashlogRecord, GuardedBodyLeavesOneEntryAndReturns) {
  int line = 0;
  std::thread named([&] {
    // Longer than the 15 characters the system keeps for a thread name, yet the entry must show it
    // whole.
    core::set_thread_name("worker-thread-long-name");
    core::run_guarded([&] {
      // The line of the internal_error call below, which the entry reports as file:line:column.
      line = __LINE__ + 1;
      core::internal_error("guarded failure");
    });
  });
  named.join();
  std::thread unnamed([] {
    core::run_guarded([] { throw std::runtime_error("plain failure"); });
  });
  unnamed.join();

  std::string text = read_all(log());
  EXPECT_EQ(count(text, "--- "), 2u) << text;
  EXPECT_NE(text.find(" v1.0.9 thread 'worker-thread-long-name'\npanic: guarded failure\nat " +
                      std::string(__FILE__) + ":" + std::to_string(line) + ":"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" thread '(unnamed)'\npanic: plain failure\nat (unknown)\n"),
            std::string::npos)
      << text;
  // value_or(0) turns a malformed first header into a failed check rather than a thrown exception.
  EXPECT_GT(header_seconds(text).value_or(0), 0);
}

// The thread that marks itself the main one is "main" in the log, while the system's name
// for it stays what it was: on the real main thread that is the process's own name.
TEST_F(CrashlogRecord, TheThreadMarkedMainIsMainInTheLog) {
  std::string before, after;
  std::thread marked([&] {
    // Sixteen bytes hold the longest system thread name plus its terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    before = name;
    core::mark_main_thread();
    pthread_getname_np(pthread_self(), name, sizeof name);
    after = name;
    core::run_guarded([] { throw std::runtime_error("main failure"); });
  });
  marked.join();
  const std::string text = read_all(log());
  EXPECT_NE(text.find(" v1.0.9 thread 'main'\npanic: main failure\n"), std::string::npos) << text;
  EXPECT_EQ(after, before);
}

// The folder of a death test comes from the parent through the environment, so the test also
// works when gtest runs the child as a fresh process.
fs::path death_dir() {
  // In the child the variable is already set, so it reuses the parent's folder; in the parent a
  // new folder is made and exported.
  if (const char* d = std::getenv("VELSOR_TEST_CRASH_DIR")) return d;
  auto d = make_temp_dir();
  ::setenv("VELSOR_TEST_CRASH_DIR", d.c_str(), 1);
  return d;
}

class CrashlogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = death_dir();
    // Only the log's folder is cleared, so an entry left by an earlier test cannot be counted
    // here.
    fs::remove_all(dir / "Velsor Inbox");
  }
  void TearDown() override {
    fs::remove_all(dir);
    ::unsetenv("VELSOR_TEST_CRASH_DIR");
  }
  std::string log() const { return read_all(dir / "Velsor Inbox" / "crash.log"); }
  fs::path dir;
};

TEST_F(CrashlogDeathTest, TerminateWithInternalErrorLeavesOneEntry) {
  // Raised outside the macro: inside it the position is the macro's own line.
  int line = __LINE__ + 1;
  // The lambda's body line is the throw position, the one `line` recorded.
  auto fail = [] { throw core::InternalError("terminal failure"); };
  // The child installs the handlers and calls std::terminate while the exception is still current;
  // the pattern must match the child's error output.
  EXPECT_DEATH(
      {
        ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
        crashlog::install();
        try {
          fail();
        } catch (...) {
          std::terminate();
        }
      },
      "terminal failure");  // the previous handler still prints it
  std::string text = log();
  EXPECT_EQ(count(text, "--- "), 1u) << text;
  auto seconds = header_seconds(text);
  ASSERT_TRUE(seconds.has_value()) << text;
  std::string head = "--- " + std::to_string(*seconds) +
                     " v1.0.9 thread '(unnamed)'\npanic: terminal failure\nat " +
                     std::string(__FILE__) + ":" + std::to_string(line) + ":";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // After "file:line:" comes the column, which must be one or more digits up to the end of the
  // line.
  auto column_at = head.size();
  auto line_end = text.find('\n', column_at);
  ASSERT_NE(line_end, column_at) << text;
  EXPECT_EQ(text.substr(column_at, line_end - column_at).find_first_not_of("0123456789"),
            std::string::npos)
      << text;
}

TEST_F(CrashlogDeathTest, TerminateWithForeignPayloadHasNoMessage) {
  EXPECT_DEATH(
      {
        ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
        crashlog::install();
        try {
          // An int payload has no message text to show, so the entry falls back to "(no message)".
          throw 42;
        } catch (...) {
          std::terminate();
        }
      },
      "");
  std::string text = log();
  EXPECT_EQ(count(text, "--- "), 1u) << text;
  EXPECT_NE(text.find("\npanic: (no message)\nat (unknown)\n"), std::string::npos) << text;
}

TEST_F(CrashlogDeathTest, AbortLeavesAnEntry) {
  EXPECT_DEATH(
      {
        ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
        crashlog::install();
        std::abort();
      },
      "");
  std::string text = log();
  EXPECT_EQ(count(text, "--- "), 1u) << text;
  // After install, std::abort leaves an entry whose message is "abort".
  EXPECT_NE(text.find("\npanic: abort\nat (unknown)\n"), std::string::npos) << text;
}

}  // namespace

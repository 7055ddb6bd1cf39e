// Reading a settings file: only a regular file of at most 1 MiB, never blocking.
#include "core/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

#include "fakes/settings_entries.h"
#include "fakes/temp_dir.h"
#include "fakes/wait.h"

namespace {

namespace fs = std::filesystem;
using core::SettingsReadFailure;
using Kind = SettingsReadFailure::Kind;

// What the reader answers, as one text: "text: …", "missing" or "unreadable: …".
std::string outcome(const fs::path& file) {
  auto got = fakes::finishes([file] { return core::read_settings_file(file); },
                             "the read of " + file.filename().string());
  if (got) return "text: " + *got;
  // Only Kind::missing maps to a fixed word; every other failure kind is shown by its text, so the
  // tests compare the reader's own messages.
  if (got.error().kind == Kind::missing) return "missing";
  return "unreadable: " + got.error().text;
}

TEST(SettingsFile, ReadsAPlainFileWholeAndFollowsLinks) {
  fakes::TempDir dir{"velsor-settings"};
  std::ofstream(dir.path() / "plain.json", std::ios::binary) << "{\"a\":1}";
  EXPECT_EQ(outcome(dir.path() / "plain.json"), "text: {\"a\":1}");

  fakes::link_to_good_file(dir.path() / "linked.json", "[true]");
  EXPECT_EQ(outcome(dir.path() / "linked.json"), "text: [true]");

  // The limit itself is still read.
  std::string full(core::SETTINGS_FILE_LIMIT, 'x');
  std::ofstream(dir.path() / "full.json", std::ios::binary) << full;
  std::string got = outcome(dir.path() / "full.json");
  // EXPECT_TRUE rather than EXPECT_EQ keeps a failure report to the first 80 characters instead of
  // printing the whole megabyte.
  EXPECT_TRUE(got == "text: " + full) << got.substr(0, 80);
}

TEST(SettingsFile, MissingOnlyWhenNothingHasThatName) {
  fakes::TempDir dir{"velsor-settings"};
  EXPECT_EQ(outcome(dir.path() / "none.json"), "missing");
  // A missing parent folder also counts as missing, not as unreadable.
  EXPECT_EQ(outcome(dir.path() / "no-folder" / "none.json"), "missing");
  // A link whose target is gone (a folder of one's own not mounted) is there.
  fs::create_symlink(dir.path() / "gone.json", dir.path() / "dangling.json");
  // The message is the open failure followed by the system's text for the error, here the absent
  // target's ENOENT.
  EXPECT_EQ(outcome(dir.path() / "dangling.json"),
            "unreadable: it cannot be opened: No such file or directory");
}

TEST(SettingsFile, WhatIsNotAFileToReadIsUnreadableAndNeverBlocks) {
  // why.at throws for an entry name absent from this map, so each entry of
  // fakes::UNREADABLE_SETTINGS needs a line here.
  const std::map<std::string, std::string> why = {
      {"a FIFO with no writer", "it is not a regular file"},
      {"a link to /dev/zero", "it is not a regular file"},
      {"a good file padded past 1 MiB", "it is larger than 1 MiB"},
      {"a folder", "it is not a regular file"},
  };
  for (const auto& entry : fakes::UNREADABLE_SETTINGS) {
    SCOPED_TRACE(entry.name);
    // A fresh directory per entry keeps one entry's file from affecting the next.
    fakes::TempDir dir{"velsor-settings"};
    entry.make(dir.path() / "settings.json", "{}");
    EXPECT_EQ(outcome(dir.path() / "settings.json"), "unreadable: " + why.at(entry.name));
  }
}

TEST(SettingsFile, AReadThatFindsMoreThanTheSizeSaidStopsPastTheLimit) {
  // A file of /proc says it is empty and holds megabytes.
  const fs::path proc = "/proc/kallsyms";
  struct stat st {};
  std::ifstream in(proc, std::ios::binary);
  // gcount after ignore gives the bytes actually read, the real length that stat reports as 0
  // here.
  in.ignore(std::numeric_limits<std::streamsize>::max());
  // The test runs only when all four hold: stat succeeds, the path is regular, its size reads as
  // 0, and more than the limit was read.
  if (::stat(proc.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
      static_cast<std::size_t>(in.gcount()) <= core::SETTINGS_FILE_LIMIT)
    GTEST_SKIP() << proc << " is not here an empty-looking regular file of more than 1 MiB";
  fakes::TempDir dir{"velsor-settings"};
  fs::create_symlink(proc, dir.path() / "settings.json");
  // The size check must come from the bytes read, since stat says 0; truncating keeps a wrong
  // megabyte-long text outcome short in the report.
  EXPECT_EQ(outcome(dir.path() / "settings.json").substr(0, 80),
            "unreadable: it is larger than 1 MiB");
}

}  // namespace

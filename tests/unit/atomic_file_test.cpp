// Replacing a file of ours: all or nothing, private to the user.
#include "core/atomic_file.h"
#include "fakes/child_process.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Everything in the folder but `keep`: a temporary left behind shows up here.
  std::size_t others(const fs::path& keep) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != keep) ++n;
    return n;
  }

  fakes::TempDir temp{"velsor-atomic"};
  const fs::path& dir = temp.path();
};

TEST_F(AtomicFile, WritesAndReplacesWithTheUsersRightsOnly) {
  fs::path file = dir / "state.json";
  mode_t old_mask = ::umask(0);
  auto first = core::write_file_atomically(file, "one");
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read(file), "one");

  ASSERT_TRUE(core::write_file_atomically(file, std::string("two\0bytes", 9)));
  EXPECT_EQ(read(file), std::string("two\0bytes", 9));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(others(file), 0u);
}

TEST_F(AtomicFile, AFailedRenameLeavesTheOldEntryAndNoTemporary) {
  // A folder that is not empty cannot be replaced by a file.
  fs::path target = dir / "taken";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "kept";
  auto r = core::write_file_atomically(target, "new");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read(target / "inside"), "kept");
  EXPECT_EQ(others(target), 0u);
}

TEST_F(AtomicFile, AMissingFolderIsAnError) {
  auto r = core::write_file_atomically(dir / "gone" / "state.json", "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST_F(AtomicFile, AWriterThatDiedBeforeItsRenameLeavesATemporaryTheCleanUpRemoves) {
  fs::path file = dir / "state.json";
  ASSERT_TRUE(core::write_file_atomically(file, "old"));
  pid_t child = fakes::fork_bound();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process ends with the new file written and synced but not yet in place.
    (void)core::write_file_atomically(file, "new", [](const fs::path&) { ::_exit(0); });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(others(file), 1u);  // the dead writer's temporary

  core::remove_abandoned_temporaries(dir);
  EXPECT_EQ(read(file), "old");
  EXPECT_EQ(others(file), 0u);
}

TEST_F(AtomicFile, TheCleanUpLeavesALiveWritersTemporaryAndEveryOtherFile) {
  fs::path file = dir / "state.json";
  // Left by an earlier build, whose writer held no lock: its writer is gone all the same.
  std::ofstream(dir / "state.json.tmp-4242-7") << "dead";
  const char* others_kept[] = {"notes.txt", "state.json.tmp-12-x", "state.json.tmp-12", ".tmp-1-2",
                               "state.json.tmp--1"};
  for (const char* name : others_kept) std::ofstream(dir / name) << "mine";
  // A link named like a temporary is not ours to judge, nor is what it points at.
  std::ofstream(dir / "target") << "mine";
  fs::create_symlink(dir / "target", dir / "link.json.tmp-1-2");

  bool temp_stayed = false;
  auto written = core::write_file_atomically(file, "new", [&](const fs::path& temp) {
    core::remove_abandoned_temporaries(dir);
    temp_stayed = fs::exists(temp);
  });
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(temp_stayed);
  EXPECT_EQ(read(file), "new");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp-4242-7"));
  for (const char* name : others_kept) EXPECT_EQ(read(dir / name), "mine") << name;
  EXPECT_TRUE(fs::is_symlink(dir / "link.json.tmp-1-2"));
  EXPECT_EQ(read(dir / "target"), "mine");
}

}  // namespace

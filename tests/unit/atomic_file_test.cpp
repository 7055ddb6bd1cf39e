// Replacing a file of ours: all or nothing, private to the user.
#include "core/atomic_file.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

}  // namespace

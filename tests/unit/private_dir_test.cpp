// The folders of the user's own data: made and kept 0700, whatever the umask.
#include "core/private_dir.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PrivateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root.c_str(), 0755);
    // The most open umask: every right below comes from the helper, none from it.
    old_mask = ::umask(0);
  }
  void TearDown() override { ::umask(old_mask); }
  fakes::TempDir temp{"velsor-private"};
  const fs::path& root = temp.path();
  mode_t old_mask = 0;
};

TEST_F(PrivateDir, MakesEveryMissingFolderPrivateAndLeavesTheOnesAbove) {
  auto dir = root / "config" / "example.velsor.inbox";
  ASSERT_TRUE(core::make_private_dir(dir));
  EXPECT_EQ(mode_of(root / "config"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root), 0755u);
}

TEST_F(PrivateDir, TightensAFolderThatWasOpenAndKeepsWhatIsInIt) {
  auto dir = root / "Velsor Inbox";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(dir / "crash.log") << "kept";
  ASSERT_TRUE(core::make_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(fs::exists(dir / "crash.log"));
  // Again on a private one: nothing to do, no failure.
  EXPECT_TRUE(core::make_private_dir(dir));
}

TEST_F(PrivateDir, AFileInTheWayIsTheSystemsText) {
  std::ofstream(root / "plain") << "a file, not a folder";
  mode_t before = mode_of(root / "plain");
  const auto not_a_folder = std::unexpected(std::string("Not a directory"));
  EXPECT_EQ(core::make_private_dir(root / "plain"), not_a_folder);
  EXPECT_EQ(core::make_private_dir(root / "plain" / "sub"), not_a_folder);
  EXPECT_EQ(mode_of(root / "plain"), before);
}

}  // namespace

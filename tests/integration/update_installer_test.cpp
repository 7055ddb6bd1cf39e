// The Linux installer against real files in a temporary folder.
#include "platform/linux/update_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/temp_dir.h"

namespace {

using linux_adapters::FileInstaller;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Installer : public ::testing::Test {
 protected:
  fakes::TempDir dir{"velsor-install"};
  std::filesystem::path app = dir.path() / "velsor-inbox";
  std::string old_build = std::string(100'000, 'o');

  void SetUp() override {
    std::ofstream(app, std::ios::binary) << old_build;
    ::chmod(app.c_str(), 0751);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
    return out;
  }
  mode_t mode() {
    struct stat st {};
    ::stat(app.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(Installer, ReplacesTheExecutableAndKeepsItsMode) {
  FileInstaller installer(app, [] {});
  std::string package("\x7f" "ELF\0new", 8);
  ASSERT_TRUE(installer.install(package));
  EXPECT_EQ(read_file(app), package);
  EXPECT_EQ(mode(), 0751u);
  EXPECT_EQ(names(), std::vector<std::string>{"velsor-inbox"});  // no temporary file left
}

TEST_F(Installer, AnEndBeforeTheRenameLeavesTheOldFileWhole) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process dies with the new file written and synced but not yet in place.
    FileInstaller installer(app, [] {}, [] { ::_exit(0); });
    (void)installer.install(std::string(200'000, 'n'));
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(app), old_build);
  EXPECT_EQ(mode(), 0751u);
}

TEST_F(Installer, RefusesAFolderTheUserCannotWrite) {
  ::chmod(dir.path().c_str(), 0555);
  FileInstaller installer(app, [] {});
  auto r = installer.install("new");
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot be written by this user"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(app), old_build);
  EXPECT_EQ(names(), std::vector<std::string>{"velsor-inbox"});
}

TEST_F(Installer, InstallsNeverOverlap) {
  std::atomic<int> inside{0}, most{0};
  FileInstaller installer(app, [] {}, [&] {
    most = std::max(most.load(), ++inside);
    std::this_thread::yield();
    --inside;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(installer.install(std::string(50'000, static_cast<char>('a' + i)))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(read_file(app).size(), 50'000u);
  EXPECT_EQ(names(), std::vector<std::string>{"velsor-inbox"});
}

TEST_F(Installer, RestartsOnlyIntoAFileThatCanStart) {
  int asked = 0;
  FileInstaller installer(app, [&] { ++asked; });
  ::chmod(app.c_str(), 0644);
  auto r = installer.restart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the installed application " + app.string() + " is not executable");
  std::filesystem::remove(app);
  r = installer.restart();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the installed application " + app.string() + " is missing");
  EXPECT_EQ(asked, 0);
  std::ofstream(app) << "#!/bin/sh\n";
  ::chmod(app.c_str(), 0755);
  EXPECT_TRUE(installer.restart());
  EXPECT_EQ(asked, 1);
}

TEST(InstallerPath, IsThisProcessesExecutable) {
  EXPECT_EQ(FileInstaller::own_executable(), std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace

// The Linux installer against real files in a temporary folder.
#include "platform/linux/update_installer.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"

namespace {

using linux_adapters::FileInstaller;

// This machine's kind of program, as the compiler knows it.
constexpr unsigned char HOST_CLASS = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
// The byte order the compiler targets, written in the form an ELF header uses.
constexpr unsigned char HOST_DATA =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
// OTHER_MACHINE builds a package that is well formed but made for a different processor.
constexpr std::uint16_t HOST_MACHINE = EM_X86_64, OTHER_MACHINE = EM_AARCH64;
#elif defined(__aarch64__)
constexpr std::uint16_t HOST_MACHINE = EM_AARCH64, OTHER_MACHINE = EM_X86_64;
#else
#error "name this machine's ELF machine here"
#endif

// The defaults describe a shared-object program for this machine, so elf("x") alone passes the
// installer's checks.
struct Kind {
  unsigned char elf_class = HOST_CLASS, data = HOST_DATA;
  std::uint16_t type = ET_DYN, machine = HOST_MACHINE;
};

// An ELF header of `kind` followed by `body`: as much of a program as the installer looks at.
std::string elf(std::string_view body, Kind kind = {}) {
  // The header is 64 bytes for a 64-bit class and 52 for a 32-bit one. Only the identity bytes,
  // type and machine are set; the rest stays zero.
  std::string h(kind.elf_class == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr), '\0');
  std::memcpy(h.data(), ELFMAG, SELFMAG);
  h[EI_CLASS] = static_cast<char>(kind.elf_class);
  h[EI_DATA] = static_cast<char>(kind.data);
  h[EI_VERSION] = EV_CURRENT;
  // Writes a 16-bit field in the header's own byte order. For example, ET_DYN (3) becomes bytes 03
  // 00 when little-endian and 00 03 when big-endian.
  auto half = [&](std::size_t at, std::uint16_t v) {
    bool little = kind.data == ELFDATA2LSB;
    h[at] = static_cast<char>(little ? v & 0xff : v >> 8);
    h[at + 1] = static_cast<char>(little ? v >> 8 : v & 0xff);
  };
  // e_type sits right after the 16 identity bytes, and e_machine two bytes later.
  half(EI_NIDENT, kind.type);
  half(EI_NIDENT + 2, kind.machine);
  return h + std::string(body);
}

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
  // The starting file is 100000 'o' bytes and not ELF, so any change to it shows in read_file.
  std::string old_build = std::string(100'000, 'o');

  void SetUp() override {
    // The unusual mode 0751 lets a test tell a kept mode from a default one.
    std::ofstream(app, std::ios::binary) << old_build;
    ::chmod(app.c_str(), 0751);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Lists every entry, hidden ones included, so a leftover temporary file shows up.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
    return out;
  }
  mode_t mode() {
    struct stat st {};
    ::stat(app.c_str(), &st);
    // The 07777 mask keeps the permission bits and drops the file-type bits.
    return st.st_mode & 07777;
  }
};

TEST_F(Installer, ReplacesTheExecutableAndKeepsItsMode) {
  // The callback is what restart() calls; these tests never restart, so it does nothing.
  FileInstaller installer(app, [] {});
  std::string package = elf("new build");
  ASSERT_TRUE(installer.install(package));
  EXPECT_EQ(read_file(app), package);
  EXPECT_EQ(mode(), 0751u);
  EXPECT_EQ(names(), std::vector<std::string>{"velsor-inbox"});  // no temporary file left
}

TEST_F(Installer, RefusesAPackageThatCannotRunHere) {
  struct Case {
    const char* name;
    std::string package;
    const char* error;
  };
  const char* another = "the update package is a program for another kind of computer";
  const char* not_elf = "the update package is not a Linux program";
  // An object file is a well-formed ELF for this machine but not a runnable type, so it gets the
  // "not a Linux program" text. Forty bytes is shorter than either header size.
  const Case cases[] = {
      {"another machine", elf("build", {.machine = OTHER_MACHINE}), another},
      {"the other class", elf("build", {.elf_class = HOST_CLASS == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64}), another},
      {"the other byte order", elf("build", {.data = HOST_DATA == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB}), another},
      {"an object file", elf("build", {.type = ET_REL}), not_elf},
      {"a header cut short", elf("").substr(0, 40), not_elf},
      {"a script", "#!/bin/sh\necho 1.1.0\n", not_elf},
  };
  FileInstaller installer(app, [] {});
  // One installer serves every case, so each refusal must leave no temporary file and the old
  // bytes intact for the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = installer.install(c.package);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(read_file(app), old_build);
    EXPECT_EQ(names(), std::vector<std::string>{"velsor-inbox"});
  }
}

TEST_F(Installer, AnEndBeforeTheRenameLeavesTheOldFileWholeAndTheNextInstallTidiesUp) {
  pid_t child = fakes::fork_bound();
  ASSERT_GE(child, 0);
  // This branch runs the install that is cut off. Exit status 0 shows that before_rename was
  // reached; 1 would mean install returned without reaching it.
  if (child == 0) {
    // The process dies with the new file written and synced but not yet in place.
    FileInstaller installer(app, [] {}, {.before_rename = [] { ::_exit(0); }});
    (void)installer.install(elf(std::string(200'000, 'n')));
    ::_exit(1);
  }
  int status = 0;
  // Reaps the child and checks it ended normally with status 0 before inspecting the folder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(app), old_build);
  EXPECT_EQ(mode(), 0751u);
  // Two entries: the untouched executable and the temporary file the dead install wrote.
  ASSERT_EQ(names().size(), 2u);  // the dead install's file

  // No process holds the dead install's lock any more, so this install removes that file.
  FileInstaller installer(app, [] {});
  ASSERT_TRUE(installer.install(elf("next")));
  EXPECT_EQ(names(), std::vector<std::string>{"velsor-inbox"});
}

TEST_F(Installer, AnotherInstallUnderWayKeepsItsFile) {
  auto make = [&](const char* name) {
    std::ofstream(dir.path() / name) << "partial";
    return ::open((dir.path() / name).c_str(), O_RDONLY | O_CLOEXEC);
  };
  // flock works on a read-only descriptor. This file matches the install naming pattern but is
  // held, so it must survive.
  int live = make(".velsor-inbox-update-Ab12Cd");  // its writer holds it locked
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  ::close(make(".velsor-inbox-update-Zz99Yy"));  // left by an install that died
  ::close(make(".velsor-inbox-update-notes"));   // not a name an install makes
  FileInstaller installer(app, [] {});
  ASSERT_TRUE(installer.install(elf("new")));
  auto left = names();
  std::sort(left.begin(), left.end());
  // The unlocked leftover is removed; the held file and the one with a foreign name stay.
  EXPECT_EQ(left, (std::vector<std::string>{".velsor-inbox-update-Ab12Cd", ".velsor-inbox-update-notes",
                                            "velsor-inbox"}));
  ::close(live);
}

// What another process's install does to a temporary file it finds: removes it unless it is
// locked.
void clean_up(const std::string& path) {
  // A missing file is nothing to clean. A successful non-blocking lock means no install holds it,
  // so it can go.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  ::close(fd);
}

// The descriptors of this process open on `path`, with whether each closes on exec.
std::vector<bool> closed_on_exec(const std::string& path) {
  std::vector<bool> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Each /proc/self/fd entry links to the file it is open on; entries for other files are
    // skipped, and read errors go to ec instead of throwing.
    if (std::filesystem::read_symlink(e.path(), ec) != path) continue;
    int flags = ::fcntl(std::stoi(e.path().filename()), F_GETFD);
    // If fcntl fails, the descriptor counts as not closing on exec.
    out.push_back(flags >= 0 && (flags & FD_CLOEXEC));
  }
  return out;
}

TEST_F(Installer, TheTemporaryFileIsHeldLockedAndReachesNoChildProcess) {
  std::string temp;
  bool locked_before_rename = false;
  std::vector<bool> cloexec;
  // made reports the temporary path; before_rename runs while that file is written but not yet
  // moved into place.
  FileInstaller installer(app, [] {}, {.made = [&](const std::string& p) { temp = p; },
                                       .before_rename = [&] {
                                         cloexec = closed_on_exec(temp);
                                         int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
                                         // flock locks belong to an open file description, so a
                                         // second open in the same process still conflicts; a
                                         // failed non-blocking lock proves the installer holds it.
                                         locked_before_rename = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
                                         ::close(fd);
                                       }});
  ASSERT_TRUE(installer.install(elf("new")));
  EXPECT_TRUE(locked_before_rename);
  // A program started meanwhile (a download helper, a browser) would hold the lock on for as
  // long as it runs.
  EXPECT_EQ(cloexec, std::vector<bool>{true});
}

// The first temporary file is removed before the installer locks it. The installer notices, makes
// a second file, and the install still succeeds.
TEST_F(Installer, AnotherInstallsCleanUpBeforeTheLockTakesNothingAway) {
  int made = 0;
  FileInstaller installer(app, [] {}, {.made = [&](const std::string& p) {
                                         if (++made == 1) clean_up(p);
                                       }});
  std::string package = elf("new build");
  auto r = installer.install(package);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(made, 2);  // made again under another name
  EXPECT_EQ(read_file(app), package);
  EXPECT_EQ(names(), std::vector<std::string>{"velsor-inbox"});
}

TEST_F(Installer, ATemporaryFileThatCannotBeLockedFailsTheInstall) {
  std::vector<int> held;  // each new file locked by somebody else
  // Each new file is locked through another descriptor before the installer can lock it, so every
  // attempt to lock fails.
  FileInstaller installer(app, [] {}, {.made = [&](const std::string& p) {
                                         int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
                                         ::flock(fd, LOCK_EX | LOCK_NB);
                                         held.push_back(fd);
                                       }});
  auto r = installer.install(elf("new"));
  // The descriptors stay open until install returns, so the locks last for the whole attempt.
  for (int fd : held) ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("its temporary file could not be locked"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(app), old_build);
  EXPECT_EQ(names(), std::vector<std::string>{"velsor-inbox"});
}

TEST_F(Installer, RefusesAFolderTheUserCannotWrite) {
  FileInstaller installer(app, [] {});
  EXPECT_TRUE(installer.can_install());
  // Read-only by its bits: refused even where the process could write it anyway (root).
  ::chmod(dir.path().c_str(), 0555);
  auto asked = installer.can_install();
  auto r = installer.install(elf("new build"));
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().find("the folder " + dir.path().string() + " cannot be written by this user"),
            std::string::npos)
      << asked.error();
  ASSERT_FALSE(r);
  // can_install and install give the same refusal text.
  EXPECT_EQ(r.error(), asked.error());  // the same refusal before the download as at the install
  EXPECT_EQ(read_file(app), old_build);
  EXPECT_EQ(names(), std::vector<std::string>{"velsor-inbox"});
}

TEST_F(Installer, InstallsNeverOverlap) {
  std::atomic<int> inside{0}, most{0};
  FileInstaller installer(app, [] {}, {.before_rename = [&] {
                                         // most keeps the peak number of threads inside
                                         // before_rename at once; a peak of 1 means the rename
                                         // steps never overlapped.
                                         most = std::max(most.load(), ++inside);
                                         std::this_thread::yield();
                                         --inside;
                                       }});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(installer.install(elf(std::string(50'000, static_cast<char>('a' + i))))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  // All four packages are the same size, so whichever install lands last, the file is one header
  // plus 50000 bytes.
  EXPECT_EQ(read_file(app).size(), elf("").size() + 50'000u);
  EXPECT_EQ(names(), std::vector<std::string>{"velsor-inbox"});
}

TEST_F(Installer, RestartsOnlyIntoAFileThatCanStart) {
  int asked = 0;
  // asked counts the callback calls; the refusals below must not reach it.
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
  // A shell script with mode 0755 is enough: restart checks existence and the execute bit, not
  // ELF.
  std::ofstream(app) << "#!/bin/sh\n";
  ::chmod(app.c_str(), 0755);
  EXPECT_TRUE(installer.restart());
  EXPECT_EQ(asked, 1);
}

TEST(InstallerPath, IsThisProcessesExecutable) {
  // Compared with the canonical /proc/self/exe, so symlinks in the path do not matter.
  EXPECT_EQ(FileInstaller::own_executable(), std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace

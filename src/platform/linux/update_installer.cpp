#include "platform/linux/update_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace linux_adapters {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Closes the descriptor and removes the temporary file unless the rename took it.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool close_now() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

// Whether the folder's own permission bits let this user add and remove files in it. Read
// from the bits rather than asked of the kernel alone, so that a folder kept read-only (an
// installation of the package manager) is refused even when the process could override it.
bool folder_writable(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return false;
  if (st.st_uid == ::geteuid()) return st.st_mode & S_IWUSR;
  bool in_group = st.st_gid == ::getegid();
  if (!in_group) {
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) == n)
      for (gid_t g : groups) in_group |= g == st.st_gid;
  }
  return in_group ? (st.st_mode & S_IWGRP) : (st.st_mode & S_IWOTH);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string FileInstaller::own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::expected<void, std::string> FileInstaller::install(std::string_view package) {
  std::lock_guard lock(install_);
  if (path_.empty()) return std::unexpected("the installed application could not be found");
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0)
    return std::unexpected("the installed application " + path_ + " cannot be read: " + errno_text(errno));
  if (!folder_writable(dir))
    return std::unexpected("the folder " + dir +
                           " cannot be written by this user; an installation managed by the "
                           "system's package manager is updated through it");

  std::string pattern = dir + "/.velsor-inbox-update-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("the update could not be written to " + dir + ": " + errno_text(errno));
  TempFile tmp(fd, name.data());

  if (!write_all(tmp.fd(), package))
    return std::unexpected("the update could not be written to " + dir + ": " + errno_text(errno));
  if (::fchmod(tmp.fd(), st.st_mode & 07777) != 0)
    return std::unexpected("the update's mode could not be set: " + errno_text(errno));
  if (::fsync(tmp.fd()) != 0 || !tmp.close_now())
    return std::unexpected("the update could not be written to " + dir + ": " + errno_text(errno));
  if (before_rename_) before_rename_();
  if (::rename(tmp.path().c_str(), path_.c_str()) != 0)
    return std::unexpected("the update could not replace " + path_ + ": " + errno_text(errno));
  tmp.keep();
  // The rename itself must reach the disk for the next start to find the new file.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> FileInstaller::startable() const {
  struct stat st {};
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0)
    return std::unexpected("the installed application " + path_ + " is missing");
  if (!S_ISREG(st.st_mode) || ::access(path_.c_str(), X_OK) != 0)
    return std::unexpected("the installed application " + path_ + " is not executable");
  return {};
}

std::expected<void, std::string> FileInstaller::restart() {
  if (auto ok = startable(); !ok) return ok;
  request_restart_();
  return {};
}

}  // namespace linux_adapters

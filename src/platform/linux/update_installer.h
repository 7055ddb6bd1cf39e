#pragma once
// The installation of an update on Linux: the package is the new executable, written beside
// the installed one and renamed over it.
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <string>

#include "platform/updater.h"

namespace linux_adapters {

class FileInstaller final : public platform::UpdateInstaller {
 public:
  // Where tests step into an install. `made` runs once the temporary file has its name and
  // before it is locked (another process's clean-up may come then); `before_rename` once the
  // new file is complete and synced, just before it replaces the old one (to see that the old
  // file is still whole).
  struct Hooks {
    std::function<void(const std::string& temp_path)> made;
    std::function<void()> before_rename;
  };

  // `request_restart` asks the event loop to end with RESTART_CODE.
  FileInstaller(std::string installed_path, std::function<void()> request_restart, Hooks hooks = {})
      : path_(std::move(installed_path)),
        request_restart_(std::move(request_restart)),
        hooks_(std::move(hooks)) {}

  // The executable this process runs, read from /proc/self/exe. Read it at start-up: once
  // an update has replaced the file, the link names the old one as deleted.
  static std::string own_executable();

  std::string installed_path() const override { return path_; }
  std::expected<void, std::string> can_install() const override;
  // Refuses a package that is not an ELF program of this program's class, byte order and
  // machine, and removes what installs killed before their rename left in the folder.
  std::expected<void, std::string> install(std::string_view package) override;
  std::expected<void, std::string> restart() override;
  // Whether the installed file can be started: the restart's check, also made right before
  // the new image replaces this process.
  std::expected<void, std::string> startable() const;

 private:
  std::string folder() const;  // the installed executable's
  // The installed file's status when an install may replace it, else can_install's refusal.
  std::expected<struct stat, std::string> replaceable() const;
  std::string path_;
  std::function<void()> request_restart_;
  Hooks hooks_;
  std::mutex install_;  // one install at a time; held only across local file work
};

}  // namespace linux_adapters

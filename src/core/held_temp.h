#pragma once
// A temporary file that its writer holds locked (flock) from just after it is made until it is
// renamed or removed. The kernel drops the lock with the writer's last descriptor, however the
// process ends, so a clean-up tells a live writer's file from one whose writer is gone.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace core {

class HeldTemp {
 public:
  // Makes a new file and answers its descriptor (opened with O_CLOEXEC), its path set; or -1
  // with errno.
  using Create = std::function<int(std::string& path)>;

  // Makes the file with `create` and locks it, through a descriptor closed on exec (a program
  // started meanwhile would hold the lock on). A clean-up may find the file in the moment
  // before the lock and remove it: then it is made again, by the next call of `create`.
  // `made` (tests) runs in that moment. Failure: the reason.
  static std::expected<std::unique_ptr<HeldTemp>, std::string> make(
      const Create& create, const std::function<void(const std::string&)>& made = {});
  HeldTemp(const HeldTemp&) = delete;
  HeldTemp& operator=(const HeldTemp&) = delete;
  // Removes the file unless keep() was called, and only while it is still this one.
  ~HeldTemp();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor written through; the lock stays until the end.
  bool close_now();
  // The file was renamed into place: it is no longer removed.
  void keep() { kept_ = true; }

 private:
  HeldTemp(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  int lock_fd_ = -1;
  std::string path_;
  bool locked_ = false;
  bool kept_ = false;
};

// Removes each regular file in `dir` whose name `is_temp` takes and that no process holds
// locked: what writers that ended before their rename left. A live writer's file stays.
void remove_unheld(const std::filesystem::path& dir,
                   const std::function<bool(std::string_view name)>& is_temp);

}  // namespace core

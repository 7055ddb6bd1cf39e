#include "core/held_temp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace core {
namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// Whether the open file `fd` is still the one that `path` names.
bool still_named(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::expected<std::unique_ptr<HeldTemp>, std::string> HeldTemp::make(
    const Create& create, const std::function<void(const std::string&)>& made) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string path;
    int fd = create(path);
    if (fd < 0) return std::unexpected(system_text(errno));
    auto tmp = std::unique_ptr<HeldTemp>(new HeldTemp(fd, std::move(path)));
    if (made) made(tmp->path_);
    // The lock belongs to the open file, which a duplicate keeps open past close_now().
    tmp->lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (tmp->lock_fd_ < 0) return std::unexpected(system_text(errno));
    if (::flock(tmp->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      // A clean-up holds it and is removing it.
      if (e == EWOULDBLOCK) continue;
      return std::unexpected("its temporary file could not be locked: " + system_text(e));
    }
    if (!still_named(tmp->lock_fd_, tmp->path_)) continue;
    tmp->locked_ = true;
    return tmp;
  }
  return std::unexpected(
      std::string("its temporary file could not be locked: another process's clean-up took it"));
}

HeldTemp::~HeldTemp() {
  // Only while it is ours: a name that lost its file to a clean-up may name another's.
  if (!kept_ && (locked_ || still_named(fd_ >= 0 ? fd_ : lock_fd_, path_))) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool HeldTemp::close_now() {
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

void remove_unheld(const std::filesystem::path& dir,
                   const std::function<bool(std::string_view name)>& is_temp) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temp(it->path().filename().string())) continue;
    std::string path = it->path().string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        still_named(fd, path))
      ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace core

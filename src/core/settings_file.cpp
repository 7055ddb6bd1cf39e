#include "core/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace core {
namespace {

using Kind = SettingsReadFailure::Kind;

std::unexpected<SettingsReadFailure> unreadable(std::string why) {
  return std::unexpected(SettingsReadFailure{Kind::unreadable, std::move(why)});
}

struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, SettingsReadFailure> read_settings_file(
    const std::filesystem::path& file) {
  // Non-blocking, so that a FIFO with no writer cannot hold the open.
  OpenFile in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (in.fd < 0) {
    int e = errno;
    std::string why = std::system_category().message(e);
    struct stat entry {};
    if ((e == ENOENT || e == ENOTDIR) && ::lstat(file.c_str(), &entry) != 0)
      return std::unexpected(SettingsReadFailure{Kind::missing, std::move(why)});
    return unreadable("it cannot be opened: " + why);
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0)
    return unreadable("it cannot be read: " + std::system_category().message(errno));
  if (!S_ISREG(st.st_mode)) return unreadable("it is not a regular file");
  static_assert(SETTINGS_FILE_LIMIT == 1024 * 1024, "the text below names the limit");
  const char* too_large = "it is larger than 1 MiB";
  if (static_cast<std::uintmax_t>(st.st_size) > SETTINGS_FILE_LIMIT) return unreadable(too_large);
  // One byte past the limit is enough to refuse: a file that grows while it is read, or one
  // whose size says nothing (a file of /proc), is never read to its end.
  std::string text;
  std::array<char, 16 * 1024> chunk;
  while (text.size() <= SETTINGS_FILE_LIMIT) {
    std::size_t want = std::min(chunk.size(), SETTINGS_FILE_LIMIT + 1 - text.size());
    ssize_t n = ::read(in.fd, chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable("it cannot be read: " + std::system_category().message(errno));
    if (n == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return unreadable(too_large);
}

}  // namespace core

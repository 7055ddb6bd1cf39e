/*
 * Replaces a file's contents so a reader sees the old file or the new one, never a partial one. It
 * writes the bytes to a uniquely named temporary beside the target, syncs and closes it, and
 * renames it over the target. It then syncs the folder so the rename itself is kept.
 * is_temporary_name recognises the temporary naming scheme, so leftovers from an interrupted write
 * can later be removed.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/held_temp.h"

namespace core {
namespace {

constexpr std::string_view TEMP_MARK = ".tmp-";

std::string system_text(int err) { return std::system_category().message(err); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& file, std::string_view bytes,
    const std::function<void(const std::filesystem::path& temp)>& before_rename) {
  // A process-wide atomic counter keeps concurrent writes within one process apart; the pid keeps
  // different processes apart.
  static std::atomic<unsigned> serial{0};
  auto made = HeldTemp::make([&file](std::string& path) {
    std::filesystem::path temp = file;
    // For example, "notes.json" written by pid 4321 as its first write becomes
    // "notes.json.tmp-4321-0".
    temp += std::string(TEMP_MARK) + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    path = temp.string();
    // O_EXCL makes the open fail rather than reuse a name that already exists.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  });
  if (!made) return std::unexpected(made.error());
  // Whatever fails from here on, the temporary goes with `tmp`.
  HeldTemp& tmp = **made;
  // The umask may only take rights away; a file of ours is the user's alone either way.
  if (::fchmod(tmp.fd(), 0600) != 0) return std::unexpected(system_text(errno));
  // write may accept fewer bytes than asked, so the loop resumes at `done`; an EINTR interruption
  // is simply retried.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(tmp.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Data is synced before the rename, so the target name never points at contents that are not yet
  // on disk.
  if (::fsync(tmp.fd()) != 0 || !tmp.close_now()) return std::unexpected(system_text(errno));
  if (before_rename) before_rename(tmp.path());
  if (::rename(tmp.path().c_str(), file.c_str()) != 0) return std::unexpected(system_text(errno));
  // Once the rename succeeds the temporary name no longer exists, so tmp is told to keep rather
  // than remove it.
  tmp.keep();
  // The folder's entry too, so that the rename itself survives a power cut.
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure to open or sync the folder is ignored; the new contents are already in place by then.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool is_temporary_name(std::string_view name) {
  auto mark = name.rfind(TEMP_MARK);
  // Something must come before the mark: "a.json.tmp-12-3" matches; ".tmp-1-2", "a.tmp-12" (no
  // second dash) and "a.tmp-1-" (empty count) do not.
  if (mark == std::string_view::npos || mark == 0) return false;
  auto rest = name.substr(mark + TEMP_MARK.size());
  auto dash = rest.find('-');
  return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) &&
         all_digits(rest.substr(dash + 1));
}

void remove_abandoned_temporaries(const std::filesystem::path& dir) {
  remove_unheld(dir, is_temporary_name);
}

}  // namespace core

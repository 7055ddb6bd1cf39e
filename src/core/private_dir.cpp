/*
 * Creates a private folder chain. It walks up from `dir` collecting the missing folders, creates
 * them from the top down with mode 0700, then checks that `dir` is a folder and strips its group
 * and other bits.
 */
#include "core/private_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace core {

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  auto failed = [](int err) { return std::unexpected(std::system_category().message(err)); };
  // Not std::filesystem::create_directories: its folders get 0777 less the umask.
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return failed(errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // EEXIST is accepted, because another process may create a folder between the stat and the
  // mkdir.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  if (::stat(dir.c_str(), &st) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
  // Only the owner's bits are kept, and chmod runs only when the group or others had any.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) return failed(errno);
  return {};
}

}  // namespace core

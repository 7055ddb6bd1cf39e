/*
 * Reads this process's arguments from the NUL-separated block of /proc/self/cmdline, picks those
 * whose scheme is a deep-link scheme, and cuts them down to the program name for a restart;
 * own_arguments gives the vector the other two take.
 */
#include "platform/linux/launch_args.h"

#include <fstream>
#include <iterator>

namespace linux_adapters {
namespace {

// True when arg starts with scheme then ':', ASCII letters compared without case: "MAILTO:x"
// matches "mailto", while "mailto" alone does not.
bool scheme_is(std::string_view arg, std::string_view scheme) {
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char a = arg[i], b = scheme[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

// A trailing NUL ends the loop on an empty block, so "a\0b\0" gives {"a","b"} and no empty last
// argument.
std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    auto end = raw.find('\0');
    out.emplace_back(raw.substr(0, end));
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto args = split_cmdline(raw);
  if (args.empty()) args.emplace_back("velsor-inbox");
  return args;
}

std::vector<std::string> deep_link_arguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  // Starts at 1 to skip the program name; the break adds each argument once even if several
  // schemes match.
  for (std::size_t i = 1; i < argv.size(); ++i)
    for (const auto& s : schemes)
      if (!s.empty() && scheme_is(argv[i], s)) {
        out.push_back(argv[i]);
        break;
      }
  return out;
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& argv) {
  if (argv.empty()) return {"velsor-inbox"};
  return {argv.front()};
}

}  // namespace linux_adapters

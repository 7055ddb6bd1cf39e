/*
 * Turns a page's suggested download into a path. download_folder picks the folder from the
 * desktop's setting and the home folder. plain_file_name cuts a suggestion down to one harmless
 * component. unused_file_name adds " (n)" until `taken` reports a name as free. The three share no
 * state.
 */
#include "core/download.h"

namespace core {

std::optional<std::filesystem::path> download_folder(const char* special, const char* home) {
  std::filesystem::path home_dir = home && *home ? home : "";
  // Appending an empty component gives both paths a trailing slash, so "/home/u" and "/home/u/"
  // compare equal once normalised.
  auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return (a / "").lexically_normal() == (b / "").lexically_normal();
  };
  if (special && *special && (home_dir.empty() || !same(special, home_dir))) return special;
  if (home_dir.empty()) return std::nullopt;
  return home_dir / "Downloads";
}

std::string plain_file_name(std::string_view suggested) {
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name;
  for (std::size_t i = 0; i < suggested.size(); ++i) {
    auto c = static_cast<unsigned char>(suggested[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    auto next = i + 1 < suggested.size() ? static_cast<unsigned char>(suggested[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      ++i;
      continue;
    }
    // A dot is dropped only while nothing has been kept yet: "..x.txt" becomes "x.txt", while
    // "a.b" keeps its dot.
    if (c == '.' && name.empty()) continue;
    name += static_cast<char>(c);
  }
  return name.empty() ? "download" : name;
}

std::string unused_file_name(const std::string& name,
                             const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  auto dot = name.rfind('.');
  // A name whose only dot is its first character, such as ".bashrc", is all stem and becomes
  // ".bashrc (1)".
  if (dot == 0) dot = std::string::npos;
  std::string stem = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (unsigned n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace core

#pragma once
// Where a download that a page starts is written: a plain file of the user's download folder,
// named as the page or the server suggests, never replacing a file that is there.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The download folder: the desktop's own (`special`, none when it names none), unless that is
// the home folder itself, where a download would be lost among the user's dot files; then
// `home`/Downloads. None without either.
std::optional<std::filesystem::path> download_folder(const char* special, const char* home);

// A suggested name as a file name that stays in its folder: its last path component ('/' and
// '\' both end one), without control characters and leading dots; "download" when nothing is
// left.
std::string plain_file_name(std::string_view suggested);

// `name` when `taken` says it is free, else the first free one of "stem (1).ext",
// "stem (2).ext", … (the extension from the last dot; a name without one gets "name (1)").
std::string unused_file_name(const std::string& name,
                             const std::function<bool(const std::string&)>& taken);

}  // namespace core

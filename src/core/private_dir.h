#pragma once
// The folders that hold the user's own data (settings, the web view's store, the crash log):
// no other local user may list or read them.
#include <expected>
#include <filesystem>
#include <string>

namespace core {

// Makes `dir`, and each missing folder above it, with mode 0700; when `dir` was there already
// it loses whatever rights the group and others had on it (the folders above are left alone).
// Failure: the system's text.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

}  // namespace core

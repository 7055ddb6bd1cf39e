#pragma once
// The one way the program replaces a file of its own: a crash or a power cut at any point
// leaves the old file or the new one, never a torn one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// Makes `bytes` the whole of `file`: a new file beside it (mode 0600) is written, flushed to
// the disk and renamed over it, then the folder's entry is flushed too. The folder must
// exist. Failure: the system's text; the old file is then untouched and no temporary is left.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       std::string_view bytes);

}  // namespace core

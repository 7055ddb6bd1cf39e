#pragma once
// The one way the program replaces a file of its own: a crash or a power cut at any point
// leaves the old file or the new one, never a torn one.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace core {

// Makes `bytes` the whole of `file`: a new file beside it (mode 0600) is written, flushed to
// the disk and renamed over it, then the folder's entry is flushed too. The folder must
// exist. Failure: the system's text; the old file is then untouched and no temporary is left.
// The temporary file is held locked while it is written (core::HeldTemp), so that
// remove_abandoned_temporaries leaves it alone. `before_rename` (tests) runs once it is
// complete and synced, just before it replaces the file.
std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& file, std::string_view bytes,
    const std::function<void(const std::filesystem::path& temp)>& before_rename = {});

// Whether `name` is that of a temporary file of write_file_atomically: the file's own name,
// ".tmp-", the writer's process id, "-" and a serial number.
bool is_temporary_name(std::string_view name);

// Removes from `dir` the temporary files of writers that ended before their rename (a process
// killed halfway); those of writers still at work stay, and so does every other file.
void remove_abandoned_temporaries(const std::filesystem::path& dir);

}  // namespace core

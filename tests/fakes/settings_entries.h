#pragma once
// What a settings file's name may point at other than a file to read, for the tests of each
// reader of a settings file: every one is a file that cannot be read, and none may hold up the
// start (run the reader under fakes::finishes).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings_file.h"

namespace fakes {

struct SettingsEntry {
  const char* name;
  // Puts the entry at `file`. `good` is a text the reader takes from a plain file: where the
  // entry can hold it, it does, so that only the entry's kind makes it unusable.
  void (*make)(const std::filesystem::path& file, const std::string& good);
};

inline const SettingsEntry UNREADABLE_SETTINGS[] = {
    {"a FIFO with no writer",
     [](const std::filesystem::path& file, const std::string&) { ::mkfifo(file.c_str(), 0600); }},
    {"a link to /dev/zero",
     [](const std::filesystem::path& file, const std::string&) {
       std::filesystem::create_symlink("/dev/zero", file);
     }},
    {"a good file padded past 1 MiB",
     [](const std::filesystem::path& file, const std::string& good) {
       std::ofstream(file, std::ios::binary)
           << good << std::string(core::SETTINGS_FILE_LIMIT + 1 - good.size(), ' ');
     }},
    {"a folder",
     [](const std::filesystem::path& file, const std::string&) {
       std::filesystem::create_directory(file);
     }},
};

// `file` as a link to a plain file holding `good` in a folder beside it, as someone who keeps
// their settings in a folder of their own has it.
inline void link_to_good_file(const std::filesystem::path& file, const std::string& good) {
  auto own = file.parent_path() / "own-settings";
  std::filesystem::create_directories(own);
  std::ofstream(own / file.filename(), std::ios::binary) << good;
  std::filesystem::create_symlink(own / file.filename(), file);
}

}  // namespace fakes

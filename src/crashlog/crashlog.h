#pragma once
// The crash log: every internal error leaves one entry in
// $XDG_STATE_HOME/Velsor Inbox/crash.log (default ~/.local/state/...) before the error takes
// its normal course.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace crashlog {

inline constexpr std::uintmax_t MAX_BYTES = 256'000;

struct Failure {
  std::optional<std::string> message;   // none: "(no message)"
  std::optional<std::string> location;  // "file:line:column"; none: "(unknown)"
};

// Installs the hook in front of the terminate handler installed now, a SIGABRT handler so
// that abort() and a failed assert leave an entry too (one entry per failure: the terminate
// hook's own abort adds none), and record_guarded_failure as the threads' failure hook.
// A crash-log folder that is there already loses the rights others had on it. Called first by
// run; a second call does nothing.
void install();

// The threads' failure hook: inside a guard's handler, writes the entry for the exception
// being handled and one line on the error stream.
void record_guarded_failure();

// Writes the entry for `failure` on the current thread (never throws, never fails loudly).
// The caller then hands over to the previous handling: the terminate handler on the main
// thread, the end of the thread elsewhere.
void record(const Failure& failure);

// What the exception being handled says: an internal error's message and position, another
// exception's text, or nothing.
Failure describe_current_exception();

// Its building blocks, exposed for tests.
std::string format_entry(std::int64_t seconds, const std::string& version,
                         const std::string& thread, const Failure& failure,
                         const std::string& backtrace);
// The log file from the environment; none when neither XDG_STATE_HOME nor HOME is set.
std::optional<std::filesystem::path> log_path(
    const std::function<const char*(const char*)>& getenv_fn);
// Appends `entry` to `file`, creating its folder (0700) and the file (0600), both the user's
// alone; deletes a log above MAX_BYTES first.
void append_entry(const std::filesystem::path& file, const std::string& entry);

}  // namespace crashlog

#include "crashlog/crashlog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "core/private_dir.h"
#include "core/thread.h"
#include "core/version.h"

namespace crashlog {
namespace {

constexpr int kMaxFrames = 128;

std::terminate_handler previous_terminate = nullptr;
struct sigaction previous_abort {};

// Set once this thread has written its entry: the default terminate handler ends in
// abort(), whose signal must not add a second entry for the same failure.
thread_local volatile std::sig_atomic_t entry_written = 0;

std::string capture_backtrace() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  if (n <= 0) return {};
  std::string text;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += '\n';
    if (symbols) {
      text += symbols[i];
    } else {
      char address[32];
      std::snprintf(address, sizeof address, "[%p]", frames[i]);
      text += address;
    }
  }
  std::free(symbols);
  return text;
}

std::int64_t seconds_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}


void terminate_hook() {
  try {
    entry_written = 1;
    record(describe_current_exception());
  } catch (...) {
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

void abort_handler(int sig) {
  // Best effort: this runs in a signal handler, but the process is ending either way and an
  // entry is worth more than the small risk of allocating here.
  if (!entry_written) {
    entry_written = 1;
    Failure failure;
    failure.message = "abort";
    record(failure);
  }
  ::sigaction(sig, &previous_abort, nullptr);
  ::raise(sig);
}

std::optional<std::filesystem::path> log_path_here() {
  return log_path([](const char* var) { return std::getenv(var); });
}

}  // namespace

Failure describe_current_exception() {
  Failure failure;
  auto error = std::current_exception();
  if (!error) return failure;
  try {
    std::rethrow_exception(error);
  } catch (const core::InternalError& e) {
    failure.message = e.what();
    failure.location = std::string(e.where().file_name()) + ":" +
                       std::to_string(e.where().line()) + ":" +
                       std::to_string(e.where().column());
  } catch (const std::exception& e) {
    failure.message = e.what();
  } catch (...) {
  }
  return failure;
}

std::string format_entry(std::int64_t seconds, const std::string& version,
                         const std::string& thread, const Failure& failure,
                         const std::string& backtrace) {
  // "--- {} v{} thread '{}'\npanic: {}\nat {}\n{}\n", by hand: GCC 12 has no <format>.
  std::string entry = "--- " + std::to_string(seconds) + " v" + version + " thread '" + thread;
  entry += "'\npanic: " + failure.message.value_or("(no message)");
  entry += "\nat " + failure.location.value_or("(unknown)");
  entry += "\n" + backtrace + "\n";
  return entry;
}

std::optional<std::filesystem::path> log_path(
    const std::function<const char*(const char*)>& getenv_fn) {
  const std::filesystem::path leaf = std::filesystem::path("Velsor Inbox") / "crash.log";
  // Relative values are ignored, as the base-directory rules ask.
  if (const char* state = getenv_fn("XDG_STATE_HOME"); state && *state == '/') {
    return std::filesystem::path(state) / leaf;
  }
  if (const char* home = getenv_fn("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "state" / leaf;
  }
  return std::nullopt;
}

void append_entry(const std::filesystem::path& file, const std::string& entry) {
  if (!core::make_private_dir(file.parent_path())) return;
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > MAX_BYTES) std::filesystem::remove(file, ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = entry.data();
  std::size_t left = entry.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void record(const Failure& failure) {
  try {
    const std::string& name = core::thread_name();
    std::string entry = format_entry(seconds_now(), core::version(), name.empty() ? "(unnamed)" : name,
                                     failure, capture_backtrace());
    auto file = log_path_here();
    if (!file) return;
    append_entry(*file, entry);
  } catch (...) {
  }
}

void record_guarded_failure() {
  auto failure = describe_current_exception();
  record(failure);
  const std::string& name = core::thread_name();
  std::fprintf(stderr, "thread '%s' failed at %s:\n%s\n", name.empty() ? "(unnamed)" : name.c_str(),
               failure.location.value_or("(unknown)").c_str(),
               failure.message.value_or("(no message)").c_str());
}

void install() {
  // A second call must not make the hook its own previous handler.
  static bool installed = false;
  if (installed) return;
  installed = true;

  // The first backtrace() loads the unwinder; do it now rather than inside a failing thread
  // or a signal handler.
  void* warm[1];
  ::backtrace(warm, 1);

  previous_terminate = std::set_terminate(terminate_hook);
  core::set_failure_hook(record_guarded_failure);

  struct sigaction action {};
  action.sa_handler = abort_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGABRT, &action, &previous_abort);

  // A folder left by an older version may still be open to others.
  std::error_code ec;
  if (auto file = log_path_here(); file && std::filesystem::is_directory(file->parent_path(), ec))
    (void)core::make_private_dir(file->parent_path());
}

}  // namespace crashlog

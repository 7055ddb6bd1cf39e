#pragma once
// Threads of the program. Every thread runs under a guard: an internal error (an exception
// that reaches the top of the thread) leaves a crash-log entry and ends that thread only.
#include <expected>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace core {

// An unrecoverable error of the program's own, carrying where it was raised.
class InternalError : public std::runtime_error {
 public:
  explicit InternalError(std::string message,
                         std::source_location where = std::source_location::current())
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Raises an internal error at the caller's position.
[[noreturn]] void internal_error(std::string message,
                                 std::source_location where = std::source_location::current());

// Starts a detached thread. `name` is empty for the unnamed threads (the crash log calls
// them "(unnamed)"). A thread that cannot be started is an internal error of the caller.
void spawn(std::string name, std::function<void()> body);

// Starts a thread as spawn does, for a caller that answers for the work when none can be
// started: the failure is the system's reason, as a value.
std::expected<void, std::string> try_spawn(std::string name, std::function<void()> body);
// How a caller that may be handed another way in tests starts its threads.
using ThreadStarter =
    std::function<std::expected<void, std::string>(std::string name, std::function<void()> body)>;

// Runs `body` as a thread's top level: what escapes it is recorded and ends the thread.
void run_guarded(const std::function<void()>& body);

// What a guard does with the exception it caught, called inside the handler (so that
// std::current_exception() is the failure). The crash log installs its recorder at start-up;
// until then a failure only leaves a line on the error stream.
using FailureHook = void (*)();
void set_failure_hook(FailureHook hook);

// The name given to the current thread ("main" for the main thread once it is marked).
const std::string& thread_name();
// Names the current thread, for the crash log and for the system (as far as its 15 bytes go).
void set_thread_name(std::string name);
// Marks the current thread as the main one, for the crash log only: the system takes the main
// thread's name for the process's, and that stays the executable's.
void mark_main_thread();

}  // namespace core

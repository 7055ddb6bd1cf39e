/*
 * Gives each thread a name and a guard. spawn starts a detached std::thread that names itself and
 * then runs its body inside run_guarded. run_guarded hands any escaping exception to the hook set
 * by set_failure_hook, or prints the thread's name when there is no hook. Names live in a
 * thread_local string, so each thread reads only its own.
 */
#include "core/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

namespace core {
namespace {

thread_local std::string current_name;
std::atomic<FailureHook> failure_hook{nullptr};

}  // namespace

void internal_error(std::string message, std::source_location where) {
  throw InternalError(std::move(message), where);
}

const std::string& thread_name() { return current_name; }

void set_thread_name(std::string name) {
  // The kernel keeps at most 15 bytes of it; the crash log keeps the whole name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  current_name = std::move(name);
}

void mark_main_thread() { current_name = "main"; }

void run_guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    if (FailureHook hook = failure_hook.load()) {
      hook();
    } else {
      std::fprintf(stderr, "thread '%s' failed\n",
                   current_name.empty() ? "(unnamed)" : current_name.c_str());
    }
  }
}

void set_failure_hook(FailureHook hook) { failure_hook.store(hook); }

void spawn(std::string name, std::function<void()> body) {
  try {
    // The name is moved into the new thread and set there, because set_thread_name acts on the
    // calling thread.
    std::thread([name = std::move(name), body = std::move(body)]() mutable {
      if (!name.empty()) set_thread_name(std::move(name));
      run_guarded(body);
    }).detach();
  } catch (const std::system_error& e) {
    // The system_error becomes an InternalError; try_spawn turns it back into a value, since it
    // catches std::exception.
    internal_error(std::string("failed to spawn thread: ") + e.what());
  }
}

std::expected<void, std::string> try_spawn(std::string name, std::function<void()> body) {
  try {
    spawn(std::move(name), std::move(body));
    return {};
  } catch (const std::exception& e) {  // the system's refusal, or no memory for the thread
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace core

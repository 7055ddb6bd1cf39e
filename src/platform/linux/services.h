#pragma once
// The small services of the Linux framework: the GLib main loop, the task pool, the XDG
// folders, the URL opener and the process activity.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/thread.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "platform/process_activity.h"
#include "platform/task_pool.h"
#include "platform/url_opener.h"

namespace linux_adapters {

// Runs `fn` as a callback from GLib or GTK. Nothing may unwind through their C frames: an
// exception here is an internal error of the main thread, which the terminate hook records
// before the process ends.
template <class F>
auto guarded(F&& fn) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    std::terminate();
  }
}

// The default GLib main context, run by the application on the main thread.
class GlibLoop final : public platform::EventLoop {
 public:
  GlibLoop();
  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  // The loop has ended: later posts are refused.
  void end() { ended_ = true; }
  void set_main_thread(std::thread::id id) { main_ = id; }

 private:
  std::atomic<bool> ended_{false};
  std::thread::id main_;
};

// The task pool: a thread for every task that finds none idle, so that a task that waits
// long (a prompt, a download, a recording's stop) never holds up one that answers at once.
// Up to `max_threads` run at a time, beyond that tasks queue; a thread that has had nothing
// to do for `idle_time` ends. A task that would need a new thread and cannot get one is
// refused, never queued: nothing might ever serve it.
class GrowingPool final : public platform::TaskPool {
 public:
  static constexpr int MAX_THREADS = 256;
  // The lock's own pool: a prompt is open at most once, so its commands only wait on a
  // settings file being written.
  static constexpr int LOCK_THREADS = 16;
  static constexpr std::chrono::seconds IDLE_TIME{10};
  using Starter = core::ThreadStarter;

  explicit GrowingPool(int max_threads = MAX_THREADS,
                       std::chrono::milliseconds idle_time = IDLE_TIME,
                       Starter start = core::try_spawn, std::string name = "task-pool-")
      : max_threads_(max_threads), idle_time_(idle_time), start_(std::move(start)),
        name_(std::move(name)) {}
  std::expected<void, std::string> spawn(std::function<void()> task) override;
  // The threads alive now, busy or idle; those of them waiting for a task; the tasks waiting
  // for a thread.
  int threads() const;
  int idle() const;
  std::size_t queued() const;

 private:
  struct Shared {
    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    int threads = 0;
    int idle = 0;
    unsigned long started = 0;  // for the threads' names
  };
  static void work(const std::shared_ptr<Shared>& shared, std::chrono::milliseconds idle_time,
                   std::function<void()> first);

  int max_threads_;
  std::chrono::milliseconds idle_time_;
  Starter start_;
  std::string name_;  // its threads' names, before their number
  // Shared with the threads, which outlive the framework object at exit.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// An XDG base folder: $VAR when it holds an absolute path, else $HOME/fallback.
std::optional<std::filesystem::path> xdg_dir(const char* var, const char* home_fallback);

// Makes a folder of the application's own private to the user before anything is written
// into it (core::make_private_dir); one line on the error stream when it cannot.
void make_private_or_say(const std::filesystem::path& dir);

class XdgPaths final : public platform::Paths {
 public:
  explicit XdgPaths(std::string app_id) : app_id_(std::move(app_id)) {}
  std::optional<std::filesystem::path> config_dir() const override;
  void set_app_id(std::string id) { app_id_ = std::move(id); }

 private:
  std::string app_id_;
};

class GioOpener final : public platform::UrlOpener {
 public:
  std::expected<void, std::string> open(const std::string& url) override;
};

// Linux has nothing to declare: the reason is kept and nothing else happens.
class QuietActivity final : public platform::ProcessActivity {
 public:
  void begin(std::uint64_t options, const std::string& reason) override;

 private:
  std::mutex m_;
  std::uint64_t options_ = 0;
  std::string reason_;
};

}  // namespace linux_adapters

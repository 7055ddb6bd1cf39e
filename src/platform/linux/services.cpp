#include "platform/linux/services.h"

#include <gio/gio.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/private_dir.h"
#include "core/thread.h"
#include "platform/linux/glib_ptr.h"

namespace linux_adapters {
namespace {

gboolean run_posted(gpointer data) {
  guarded([data] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GlibLoop::GlibLoop() : main_(std::this_thread::get_id()) {}

bool GlibLoop::post(std::function<void()> fn) {
  if (ended_) return false;
  // An idle source rather than g_main_context_invoke: that one would run at once when the
  // main thread posts, and posted work must never run inside its caller.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
  return true;
}

bool GlibLoop::is_main_thread() const { return std::this_thread::get_id() == main_; }

std::expected<void, std::string> GrowingPool::spawn(std::function<void()> task) {
  std::string name;
  {
    std::lock_guard lock(shared_->m);
    // A queued task has an idle thread on its way to it, or waits for one of the most the
    // pool runs; any other gets a thread of its own, which starts with it.
    if (static_cast<int>(shared_->tasks.size()) < shared_->idle ||
        shared_->threads >= max_threads_) {
      shared_->tasks.push_back(std::move(task));
      shared_->cv.notify_one();
      return {};
    }
    ++shared_->threads;
    name = name_ + std::to_string(shared_->started++);
  }
  auto started = start_(std::move(name), [shared = shared_, idle_time = idle_time_,
                                          first = std::move(task)]() mutable {
    work(shared, idle_time, std::move(first));
  });
  if (!started) {
    // The task went with the thread that never came: it is nowhere, and the caller says so.
    std::lock_guard lock(shared_->m);
    --shared_->threads;
  }
  return started;
}

void GrowingPool::work(const std::shared_ptr<Shared>& shared, std::chrono::milliseconds idle_time,
                       std::function<void()> next) {
  for (;;) {
    // A failing task leaves its crash entry and the thread takes the next one.
    core::run_guarded(next);
    next = nullptr;  // what the task holds goes before the thread waits again
    std::unique_lock lock(shared->m);
    if (shared->tasks.empty()) {
      ++shared->idle;
      bool woken = shared->cv.wait_for(lock, idle_time, [&] { return !shared->tasks.empty(); });
      --shared->idle;
      if (!woken) {
        --shared->threads;
        return;
      }
    }
    next = std::move(shared->tasks.front());
    shared->tasks.pop_front();
  }
}

int GrowingPool::threads() const {
  std::lock_guard lock(shared_->m);
  return shared_->threads;
}

int GrowingPool::idle() const {
  std::lock_guard lock(shared_->m);
  return shared_->idle;
}

std::size_t GrowingPool::queued() const {
  std::lock_guard lock(shared_->m);
  return shared_->tasks.size();
}

std::optional<std::filesystem::path> xdg_dir(const char* var, const char* home_fallback) {
  if (const char* v = std::getenv(var); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / home_fallback;
  return std::nullopt;
}

void make_private_or_say(const std::filesystem::path& dir) {
  if (auto made = core::make_private_dir(dir); !made)
    std::fprintf(stderr, "the folder %s is not private: %s\n", dir.c_str(), made.error().c_str());
}

std::optional<std::filesystem::path> XdgPaths::config_dir() const {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base || app_id_.empty()) return std::nullopt;
  return *base / app_id_;
}

std::expected<void, std::string> GioOpener::open(const std::string& url) {
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, out(error)))
    return std::unexpected(std::string(error ? error->message : "cannot open the address"));
  return {};
}

void QuietActivity::begin(std::uint64_t options, const std::string& reason) {
  std::lock_guard lock(m_);
  options_ = options;
  reason_ = reason;
}

}  // namespace linux_adapters

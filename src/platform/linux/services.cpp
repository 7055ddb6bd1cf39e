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

void run_on_main(platform::EventLoop& loop, std::function<void()> fn) {
  if (loop.is_main_thread())
    fn();
  else
    loop.post(std::move(fn));
}

void WorkerPool::spawn(std::function<void()> task) {
  std::call_once(started_, [this] {
    for (int i = 0; i < workers_; ++i) {
      core::spawn("task-pool-" + std::to_string(i), [queue = queue_] {
        for (;;) {
          std::function<void()> next;
          {
            std::unique_lock lock(queue->m);
            queue->cv.wait(lock, [&] { return !queue->tasks.empty(); });
            next = std::move(queue->tasks.front());
            queue->tasks.pop_front();
          }
          // A failing task leaves its crash entry and the worker takes the next one.
          core::run_guarded(next);
        }
      });
    }
  });
  {
    std::lock_guard lock(queue_->m);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->cv.notify_one();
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

#pragma once
// The main thread's event loop: work posted here runs on the main thread, in order.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Queues `fn` to run on the main thread. False when the loop has ended (fn is dropped).
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
};

// Runs `fn` on the main thread and waits for its result at most `limit`. Answers none when
// called on the main thread itself (it would wait for itself), when the loop has ended, or
// when the limit passes; a late result is dropped.
template <class F>
auto call_on_main(EventLoop& loop, F fn, std::chrono::milliseconds limit)
    -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  if (loop.is_main_thread()) return std::nullopt;
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<R> value;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  bool posted = loop.post([slot, fn = std::move(fn)]() mutable {
    std::optional<R> v;
    v.emplace(fn());
    std::lock_guard lock(slot->m);
    slot->value = std::move(v);
    slot->done = true;
    slot->cv.notify_all();
  });
  if (!posted) return std::nullopt;
  std::unique_lock lock(slot->m);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->done; })) return std::nullopt;
  return std::move(slot->value);
}

}  // namespace platform

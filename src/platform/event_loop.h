#pragma once
// The main thread's event loop: work posted here runs on the main thread, in order. The one
// way to run something there and wait for it is await_on_main (or call_on_main).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>

#include "core/thread.h"

namespace platform {

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Queues `fn` to run on the main thread. False when the loop has ended (fn is dropped).
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
};

// The threading rule of a main-thread-only call: any other thread is an internal error of the
// caller, so that a wrong thread fails loudly (in the tests first) instead of racing GTK.
inline void expect_main_thread(const EventLoop& loop,
                               std::source_location where = std::source_location::current()) {
  if (!loop.is_main_thread()) core::internal_error("main-thread-only call made on another thread", where);
}

// Runs `fn` on the main thread: at once when called there, else posted (and dropped once the
// loop has ended). Unlike post, work from the main thread does not wait for a later turn; unlike
// call_on_main, the caller never waits.
inline void run_on_main(EventLoop& loop, std::function<void()> fn) {
  if (loop.is_main_thread())
    fn();
  else
    loop.post(std::move(fn));
}

namespace detail {

// What a waiter and the main thread share; the first value stands, a late one is dropped.
template <class R>
struct HopSlot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<R> value;
  bool done = false;

  void finish(std::optional<R> v) {
    std::lock_guard lock(m);
    if (done) return;
    value = std::move(v);
    done = true;
    cv.notify_all();
  }
};

// Held by the posted work and by every copy of its `done`: when the last of them goes without
// a value (the loop dropped the work, `start` failed, nobody ever called `done`), the waiter is
// answered none at once instead of at its deadline.
template <class R>
struct HopAnswer {
  explicit HopAnswer(std::shared_ptr<HopSlot<R>> s) : slot(std::move(s)) {}
  HopAnswer(const HopAnswer&) = delete;
  HopAnswer& operator=(const HopAnswer&) = delete;
  ~HopAnswer() { slot->finish(std::nullopt); }
  std::shared_ptr<HopSlot<R>> slot;
};

}  // namespace detail

// Runs `start(done)` on the main thread and waits at most `limit` for the value handed to
// `done`, which `start` may call at once or later from the main thread (for example when a
// store answers). Answers none when called on the main thread itself (it would wait for
// itself), when the loop has ended, when the limit passes, or when `start` fails: its failure
// is recorded as a guarded thread's is. A value that comes late is dropped.
template <class R, class Start>
std::optional<R> await_on_main(EventLoop& loop, Start start, std::chrono::milliseconds limit) {
  if (loop.is_main_thread()) return std::nullopt;
  auto slot = std::make_shared<detail::HopSlot<R>>();
  auto answer = std::make_shared<detail::HopAnswer<R>>(slot);
  bool posted = loop.post([answer = std::move(answer), start = std::move(start)]() mutable {
    std::function<void(R)> done = [answer](R value) { answer->slot->finish(std::move(value)); };
    core::run_guarded([&] { start(std::move(done)); });
  });
  if (!posted) return std::nullopt;
  std::unique_lock lock(slot->m);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->done; })) {
    slot->done = true;  // whatever comes later is dropped
    return std::nullopt;
  }
  return std::move(slot->value);
}

// Runs `fn` on the main thread and waits at most `limit` for its result, as await_on_main.
template <class F>
auto call_on_main(EventLoop& loop, F fn, std::chrono::milliseconds limit)
    -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  return await_on_main<R>(
      loop, [fn = std::move(fn)](std::function<void(R)> done) mutable { done(fn()); }, limit);
}

}  // namespace platform

#pragma once
// A value reachable only under its own lock: state whose invariant spans several fields
// cannot be read half-updated, because there is no way to reach it without holding the lock.
#include <mutex>
#include <utility>

namespace core {

template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `fn` with the value while the lock is held; answers what `fn` answers. Keep it short:
  // no waits, no network, no calls that could come back here.
  template <class F>
  decltype(auto) with_locked(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with_locked(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(std::as_const(value_));
  }

  // A copy of the value, taken under the lock.
  T snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace core

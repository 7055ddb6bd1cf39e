#pragma once
// The hand-offs between a recording's threads: many senders, one receiver. An unbounded
// channel never blocks its senders (the audio callbacks must not wait); a bounded one answers
// "full" instead of waiting, so that the capture loop learns the upload cannot keep up. A
// send to a receiver that has gone fails; a receive ends once every sender is gone and
// nothing waits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace capture {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;  // under mutex
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;   // under mutex
  bool receiver = true;      // under mutex
};

}  // namespace detail

enum class SendResult { sent, full, closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Hands `item` over without waiting. A bounded channel that holds its capacity answers
  // full; a channel whose receiver has gone answers closed. Either way `item` is dropped.
  SendResult try_send(T item) {
    if (!core_) return SendResult::closed;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver) return SendResult::closed;
      if (core_->capacity != 0 && core_->items.size() >= core_->capacity) return SendResult::full;
      core_->items.push_back(std::move(item));
    }
    core_->ready.notify_one();
    return SendResult::sent;
  }
  // The same, for callers that only care whether it went.
  bool send(T item) { return try_send(std::move(item)) == SendResult::sent; }

  // Gives this sending end up (as dropping it does).
  void reset() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    attach();
  }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits for the next item; none once every sender has gone and nothing is left.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take(lock);
  }
  // Waits up to `d` for an item to wait; false once every sender has gone and nothing waits.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, d, [&] { return !core_->items.empty() || core_->senders == 0; });
    return !core_->items.empty() || core_->senders != 0;
  }
  // The next item if one waits; never waits.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    return take(lock);
  }
  // Gives the receiving end up: later sends fail, and what waits is dropped.
  void reset() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver = false;
      dropped.swap(core_->items);
    }
    core_.reset();
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(core_->items.front()));
    core_->items.pop_front();
    return item;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new channel; `capacity` 0 makes it unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace capture

#pragma once
// The application handle every module receives: the running framework and the managed
// state objects, each registered once and then reached by type from any thread. The handle
// knows the framework by name only; the modules that use it include the ports they call.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace platform {
class Framework;
class EventLoop;
class Clock;
class TaskPool;
}  // namespace platform

namespace core {

class App {
 public:
  // Takes the framework's services once; made where the framework's type is complete.
  template <class Fw>
  explicit App(Fw& fw)
      : fw_(fw), loop_(fw.loop()), clock_(fw.clock()), tasks_(fw.tasks()),
        lock_tasks_(fw.lock_tasks()) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Framework& fw() const { return fw_; }
  platform::EventLoop& loop() const { return loop_; }
  platform::Clock& clock() const { return clock_; }
  platform::TaskPool& tasks() const { return tasks_; }
  platform::TaskPool& lock_tasks() const { return lock_tasks_; }

  // Registers the managed state object `T`; a second registration of the same type keeps
  // the first (as the framework does) and answers it.
  template <class T, class... Args>
  T& manage(std::string name, Args&&... args) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)));
    if (inserted) {
      it->second = std::make_shared<T>(std::forward<Args>(args)...);
      names_.emplace(std::type_index(typeid(T)), name);
      order_.push_back(std::move(name));
    }
    return *std::static_pointer_cast<T>(it->second);
  }

  // Keeps a value made elsewhere (the embedded configuration) as this application's `T`.
  // It is not managed state: it takes no place in the registration order. A second call
  // keeps the first value.
  template <class T>
  void keep(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    states_.try_emplace(std::type_index(typeid(T)), std::const_pointer_cast<void>(
                                                        std::static_pointer_cast<const void>(value)));
  }

  // Takes back the registration of `T`: from now on `state<T>()` answers null and `T` is out of
  // the registration order. The object itself lives as long as the handle, since another
  // thread may still hold the pointer it was given.
  template <class T>
  void withdraw() {
    std::unique_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return;
    withdrawn_.push_back(std::move(it->second));
    states_.erase(it);
    if (auto name = names_.find(std::type_index(typeid(T))); name != names_.end()) {
      std::erase(order_, name->second);
      names_.erase(name);
    }
  }

  // The registered or kept `T`, or null before its registration.
  template <class T>
  T* state() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The names given to `manage`, in registration order.
  std::vector<std::string> registration_order() const {
    std::shared_lock lock(mutex_);
    return order_;
  }

 private:
  platform::Framework& fw_;
  platform::EventLoop& loop_;
  platform::Clock& clock_;
  platform::TaskPool& tasks_;
  platform::TaskPool& lock_tasks_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
  std::unordered_map<std::type_index, std::string> names_;
  std::vector<std::shared_ptr<void>> withdrawn_;
};

}  // namespace core

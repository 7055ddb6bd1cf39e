#pragma once
// The application handle every module receives: the running framework and the managed
// state objects, each registered once and then reached by type from any thread.
#include <any>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "manifest/manifest.h"
#include "platform/framework.h"

namespace core {

class App {
 public:
  explicit App(platform::Framework& fw) : fw_(fw) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Framework& fw() const { return fw_; }
  platform::EventLoop& loop() const { return fw_.loop(); }
  platform::Clock& clock() const { return fw_.clock(); }
  platform::TaskPool& tasks() const { return fw_.tasks(); }

  // The embedded configuration, set once by run before anything reads it.
  const manifest::AppManifest& manifest() const { return *manifest_; }
  void set_manifest(std::shared_ptr<const manifest::AppManifest> m) { manifest_ = std::move(m); }

  // Registers the managed state object `T`; a second registration of the same type keeps
  // the first (as the framework does) and answers it.
  template <class T, class... Args>
  T& manage(std::string name, Args&&... args) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)));
    if (inserted) {
      it->second = std::make_shared<T>(std::forward<Args>(args)...);
      order_.push_back(std::move(name));
    }
    return *std::static_pointer_cast<T>(it->second);
  }

  // The registered `T`, or null before its registration.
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
  std::shared_ptr<const manifest::AppManifest> manifest_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

}  // namespace core

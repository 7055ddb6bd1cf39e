#pragma once
// The shared pool for work that waits (prompts, network, recordings): never the main thread,
// and a task that waits never keeps another from starting.
#include <functional>

namespace platform {

class TaskPool {
 public:
  virtual ~TaskPool() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

}  // namespace platform

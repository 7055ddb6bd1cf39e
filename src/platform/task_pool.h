#pragma once
// The shared pool for work that waits (prompts, network, recordings): never the main thread,
// and a task that waits never keeps another from starting.
#include <expected>
#include <functional>
#include <string>

namespace platform {

class TaskPool {
 public:
  virtual ~TaskPool() = default;
  // Hands `task` to a thread of the pool. A task that no thread could be started for is not
  // kept anywhere: the failure's text comes back and the caller answers for the task.
  virtual std::expected<void, std::string> spawn(std::function<void()> task) = 0;
};

}  // namespace platform

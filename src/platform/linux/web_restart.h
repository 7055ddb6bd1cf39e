#pragma once
// How often a window loads its page again after its web process ended. A page that crashes
// its process, or one that the kernel keeps killing for its memory, must not be started over
// and over: a few ends close together and the window stops trying until the user asks.
#include <chrono>
#include <cstddef>
#include <deque>

namespace linux_adapters {

class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t ENDS = 3;
  static constexpr Clock::duration WINDOW = std::chrono::seconds(60);

  // The web process ended at `now` (the monotonic clock): true when the page may be loaded
  // again, false when this is the ENDS-th end within WINDOW. Once it has said false the count
  // starts over, so a page the user asks for again gets the whole budget.
  bool may_restart(Clock::time_point now);

 private:
  std::deque<Clock::time_point> ends_;
};

}  // namespace linux_adapters

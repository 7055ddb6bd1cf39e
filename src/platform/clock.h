#pragma once
// Time as the modules see it. Intervals and idle times use the monotonic clock; wall-clock
// instants travel as Unix milliseconds. Tests drive a fake one (tests/fakes/fake_clock.h).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  // Unix milliseconds on the wall clock.
  virtual std::int64_t wall_ms() const = 0;
  // Blocks the calling thread until `deadline` has passed on this clock.
  virtual void sleep_until(MonoTime deadline) = 0;
  void sleep_for(MonoClock::duration d) { sleep_until(now() + d); }
  // Waits on `cv`, whose mutex `lock` holds (on entry and on return), until `done` holds or
  // `deadline` has passed on this clock; answers `done`'s last word.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          MonoTime deadline, const std::function<bool()>& done) = 0;
};

// The real clocks.
Clock& system_clock();

}  // namespace platform

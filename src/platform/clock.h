#pragma once
// Time as the modules see it. Intervals and idle times use the monotonic clock; wall-clock
// instants travel as Unix milliseconds. Tests drive a fake one (tests/fakes/fake_clock.h).
#include <chrono>
#include <cstdint>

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
};

// The real clocks.
Clock& system_clock();

}  // namespace platform

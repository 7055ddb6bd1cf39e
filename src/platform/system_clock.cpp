/*
 * Process-wide Clock on the real clocks: monotonic time for deadlines, wall time as milliseconds
 * since the Unix epoch, and sleeps and condition waits that block the calling thread.
 */
#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace platform {
namespace {

class SystemClock : public Clock {
 public:
  MonoTime now() const override { return MonoClock::now(); }
  std::int64_t wall_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep_until(MonoTime deadline) override { std::this_thread::sleep_until(deadline); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  MonoTime deadline, const std::function<bool()>& done) override {
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

// A function-local static, made on the first call and shared by every caller.
Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace platform

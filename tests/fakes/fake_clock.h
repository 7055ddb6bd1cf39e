#pragma once
// A clock that moves only when a test moves it. sleep_until blocks until advance() passes
// the deadline, so a thread's 60-second wait takes no real time.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "fakes/wait.h"
#include "platform/clock.h"

namespace fakes {

class FakeClock : public platform::Clock {
 public:
  FakeClock() = default;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  // Never blocks. Only a test that already failed leaves a thread asleep here: the sleepers
  // are woken for good (every sleep from now on returns at once) and the clock goes once
  // they have left it; one that cannot leave ends the run rather than hang it.
  ~FakeClock() override {
    std::unique_lock l(m_);
    if (sleepers_ == 0) return;
    released_ = true;
    cv_.notify_all();
    if (changed_.wait_for(l, AWAIT_LIMIT, [&] { return sleepers_ == 0; })) return;
    std::fprintf(stderr, "FakeClock: %d threads still asleep on a clock that is going\n",
                 sleepers_);
    std::_Exit(1);
  }
  platform::MonoTime now() const override {
    std::lock_guard l(m_);
    return now_;
  }
  std::int64_t wall_ms() const override {
    std::lock_guard l(m_);
    return wall_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
  }
  void sleep_until(platform::MonoTime deadline) override {
    std::unique_lock l(m_);
    ++sleepers_;
    ++entered_;
    const auto mine = deadlines_.insert(deadline);
    changed_.notify_all();
    cv_.wait(l, [&] { return now_ >= deadline || released_; });
    deadlines_.erase(mine);
    --sleepers_;
    changed_.notify_all();
  }
  // A waiter counts as a sleeper (run_until sees its deadline) until `done` holds or the clock
  // passes `deadline`. The clock cannot notify the caller's `cv`, so the waiter also looks
  // again every millisecond.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  platform::MonoTime deadline, const std::function<bool()>& done) override {
    std::multiset<platform::MonoTime>::iterator mine;
    {
      std::lock_guard l(m_);
      ++sleepers_;
      ++entered_;
      mine = deadlines_.insert(deadline);
      changed_.notify_all();
    }
    bool answered = false;
    for (;;) {
      if ((answered = done())) break;
      {
        std::lock_guard l(m_);
        if (now_ >= deadline || released_) break;
      }
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    std::lock_guard l(m_);
    deadlines_.erase(mine);
    --sleepers_;
    changed_.notify_all();
    return answered;
  }
  void advance(platform::MonoClock::duration d) {
    std::lock_guard l(m_);
    now_ += d;
    cv_.notify_all();
  }
  void set_wall_ms(std::int64_t ms) {
    std::lock_guard l(m_);
    wall_ms_ = ms;
    start_ = now_;
  }
  // Waits (really) until `n` threads sleep on this clock: the sign that they reached a wait.
  void await_sleepers(int n) {
    std::unique_lock l(m_);
    await(l, [&] { return sleepers_ >= n; }, [&] {
      return "await_sleepers(" + std::to_string(n) + "): " + std::to_string(sleepers_) +
             " asleep";
    });
  }
  // Waits (really) until `n` sleeps in all have begun on this clock: the sign that a thread
  // that sleeps in a loop has come round to its n-th wait.
  void await_entered(std::uint64_t n) {
    std::unique_lock l(m_);
    await(l, [&] { return entered_ >= n; }, [&] {
      return "await_entered(" + std::to_string(n) + "): " + std::to_string(entered_) + " begun";
    });
  }
  std::uint64_t entered() const {
    std::lock_guard l(m_);
    return entered_;
  }
  int sleepers() const {
    std::lock_guard l(m_);
    return sleepers_;
  }
  // Moves the clock from sleeper to sleeper until `done` holds: whenever a thread sleeps until
  // a time ahead, the clock jumps to the earliest such deadline (a thread whose deadline has
  // passed is on its way out). Each step waits (really) for a thread to come to sleep, so a
  // slow machine takes longer but never fails; the run fails, naming `what`, when no thread
  // sleeps and `done` stays false for the real-time limit, or when `within` has passed on this
  // clock without `done`. Where several threads sleep in turn, the first one seen asleep sets
  // the step: a test that needs them all asleep first awaits them (await_sleepers).
  template <class Done>
  void run_until(Done done, std::string_view what,
                 platform::MonoClock::duration within = std::chrono::hours(1)) {
    const auto give_up = now() + within;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
      // Asked without the clock's lock: `done` may read the clock.
      if (done()) return;
      std::unique_lock l(m_);
      const auto next = next_deadline();
      if (next == deadlines_.end()) {
        if (std::chrono::steady_clock::now() - idle_since > AWAIT_LIMIT) {
          timed_out(std::string(what) + " (nothing asleep on the fake clock)", AWAIT_LIMIT);
        }
        // Woken as soon as a thread comes to sleep; the short turn is for `done`, which
        // nothing here hears change.
        changed_.wait_for(l, std::chrono::milliseconds(1));
        continue;
      }
      if (*next > give_up) {
        char after[64];
        std::snprintf(after, sizeof after, " after %.1f s on the fake clock",
                      std::chrono::duration<double>(within).count());
        const std::string line = "still waiting for " + std::string(what) + after;
        std::fprintf(stderr, "%s\n", line.c_str());
        throw AwaitTimedOut(line);
      }
      now_ = *next;
      cv_.notify_all();
      idle_since = std::chrono::steady_clock::now();
    }
  }

  // Waits (really) until no thread sleeps on this clock any more.
  void await_no_sleepers() {
    std::unique_lock l(m_);
    await(l, [&] { return sleepers_ == 0; }, [&] {
      return "await_no_sleepers(): " + std::to_string(sleepers_) + " still asleep";
    });
  }

 private:
  // The line goes out before the throw, so that a test whose unwinding crashes or hangs on the
  // threads it left behind still says what it waited for.
  template <class Done, class Describe>
  void await(std::unique_lock<std::mutex>& l, Done done, Describe describe) {
    if (changed_.wait_for(l, AWAIT_LIMIT, done)) return;
    timed_out("FakeClock::" + describe(), AWAIT_LIMIT);
  }

  // The earliest deadline of a sleeper that is still ahead of the clock.
  std::multiset<platform::MonoTime>::iterator next_deadline() { return deadlines_.upper_bound(now_); }

  mutable std::mutex m_;
  std::condition_variable cv_, changed_;
  platform::MonoTime start_{std::chrono::hours(1000)};
  platform::MonoTime now_{std::chrono::hours(1000)};
  std::int64_t wall_ms_ = 1'700'000'000'000;
  std::multiset<platform::MonoTime> deadlines_;  // one for each sleeper
  int sleepers_ = 0;
  std::uint64_t entered_ = 0;
  bool released_ = false;
};

}  // namespace fakes

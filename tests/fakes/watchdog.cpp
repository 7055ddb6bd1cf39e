// A test still running long after its own waits would have given up is hung where none of
// them can see: a join in its tear-down, a call into the code that never returns. The
// watchdog names the test and ends the run, so that the hang fails within seconds instead of
// at CTest's time-out, or never when the binary runs on its own (the sanitizer runs).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/wait.h"

namespace {

// VELSOR_TEST_WATCHDOG_MS sets a shorter limit for the test of what a run the watchdog ends
// leaves behind (tests/integration/helper_processes_test.cpp).
const std::chrono::milliseconds LIMIT = [] {
  const char* ms = std::getenv("VELSOR_TEST_WATCHDOG_MS");
  return ms && std::atoi(ms) > 0 ? std::chrono::milliseconds(std::atoi(ms))
                                 : std::chrono::milliseconds(3 * fakes::AWAIT_LIMIT);
}();

struct Watch {
  std::mutex m;
  std::condition_variable cv;
  std::string test;  // empty between tests
  std::chrono::steady_clock::time_point began;
  bool failed = false;
  unsigned long serial = 0;
};

// Outlives the listener, which the test framework deletes at exit while the thread waits.
Watch* const WATCH = new Watch;

void watch(Watch* w) {
  std::unique_lock l(w->m);
  for (;;) {
    if (w->test.empty()) {
      w->cv.wait(l);
      continue;
    }
    const unsigned long serial = w->serial;
    if (w->cv.wait_until(l, w->began + LIMIT, [&] { return w->serial != serial; })) continue;
    std::fprintf(stderr, "watchdog: %s is still running after %.1f s%s; ending the run\n",
                 w->test.c_str(), static_cast<double>(LIMIT.count()) / 1000,
                 w->failed ? ", hung after it failed (in its tear-down?)"
                           : ", hung in a wait that has no limit");
    std::fflush(stderr);
    // Its helper processes die with it (fakes/child_process.h).
    std::_Exit(1);
  }
}

class Watchdog final : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard l(w_->m);
    // The framework runs the death tests first; they fork, so the thread starts after them.
    if (!started_ && !std::string_view(info.test_suite_name()).ends_with("DeathTest")) {
      std::thread(watch, w_).detach();
      started_ = true;
    }
    w_->test = std::string(info.test_suite_name()) + "." + info.name();
    w_->began = std::chrono::steady_clock::now();
    w_->failed = false;
    ++w_->serial;
    w_->cv.notify_all();
  }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::lock_guard l(w_->m);
    w_->failed = true;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard l(w_->m);
    w_->test.clear();
    ++w_->serial;
    w_->cv.notify_all();
  }

 private:
  Watch* w_ = WATCH;
  bool started_ = false;
};

const bool installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace

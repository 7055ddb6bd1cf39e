// When a window whose web process keeps ending stops loading its page again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/web_restart.h"

namespace la = linux_adapters;

TEST(RestartBudget, ThreeEndsWithinAMinuteStopTheRestarts) {
  using namespace std::chrono_literals;
  using Clock = la::RestartBudget::Clock;
  struct Case {
    const char* what;
    std::vector<Clock::duration> ends;  // since the start
    std::string restarts;               // 'r' loads the page again, '-' stops
  };
  // Each end asks may_restart at that moment. The third end refused within a minute of the first:
  // 59999 ms refuses, exactly 60 s allows, and after a refusal counting starts over.
  const Case cases[] = {
      {"three in quick succession", {0s, 1s, 2s}, "rr-"},
      {"three within just under a minute", {0s, 30s, 59999ms}, "rr-"},
      {"the first is a minute old at the third", {0s, 30s, 60s}, "rrr"},
      {"spread out, never three in a minute", {0s, 40s, 80s, 120s, 160s}, "rrrrr"},
      {"after a stop the count starts over", {0s, 1s, 2s, 3s, 4s, 5s}, "rr-rr-"},
      {"a burst long after a calm start", {0s, 10min, 10min + 1s, 10min + 2s}, "rrr-"},
  };
  for (const auto& c : cases) {
    la::RestartBudget budget;
    // The start lies one hour past the clock's epoch, and every end is measured from it.
    const Clock::time_point start{std::chrono::hours(1)};
    std::string got;
    // got builds one character per end: 'r' when a restart is allowed, '-' when refused.
    for (auto at : c.ends) got += budget.may_restart(start + at) ? 'r' : '-';
    EXPECT_EQ(got, c.restarts) << c.what;
  }
}

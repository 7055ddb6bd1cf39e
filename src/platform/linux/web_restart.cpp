/*
 * Drops ends older than WINDOW, records this one; the ENDS-th recent end refuses and resets.
 */
#include "platform/linux/web_restart.h"

namespace linux_adapters {

bool RestartBudget::may_restart(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= WINDOW) ends_.pop_front();
  ends_.push_back(now);
  if (ends_.size() < ENDS) return true;
  ends_.clear();
  return false;
}

}  // namespace linux_adapters

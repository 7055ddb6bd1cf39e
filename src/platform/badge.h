#pragma once
// The count on the application's launcher icon.
#include <cstdint>
#include <optional>

namespace platform {

class Badge {
 public:
  virtual ~Badge() = default;
  // none clears the badge.
  virtual void set_count(std::optional<std::int64_t> count) = 0;
};

}  // namespace platform

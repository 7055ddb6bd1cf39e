#pragma once
// A lasting declaration that background work must not be throttled. Nothing to declare on
// Linux: the adapter keeps the token and does nothing else.
#include <cstdint>
#include <string>

namespace platform {

class ProcessActivity {
 public:
  virtual ~ProcessActivity() = default;
  virtual void begin(std::uint64_t options, const std::string& reason) = 0;
};

}  // namespace platform

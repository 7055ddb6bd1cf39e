#pragma once
// What a recording shares between its threads. Only the warning lives here so far: the
// microphone's error callback replaces it and the status reads it.
#include <optional>
#include <string>

#include "core/locked.h"

namespace capture {

class Shared {
 public:
  // Replaces the current warning, whatever it was.
  void warn(std::string text) {
    warning_.with_locked([&](std::optional<std::string>& w) { w = std::move(text); });
  }
  std::optional<std::string> warning() const { return warning_.snapshot(); }

 private:
  core::Locked<std::optional<std::string>> warning_;
};

}  // namespace capture

#pragma once
// A secure random source that fails, in place of the system's while it lives: what the
// program meets when the generator fails or its library cannot be loaded.
#include <expected>
#include <span>
#include <string>

#include "auth/auth.h"

namespace fakes {

class FailingRandom {
 public:
  static constexpr const char* TEXT = "the secure random generator failed";
  FailingRandom() : saved_(auth::random_source.exchange(fail)) {}
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;
  ~FailingRandom() { auth::random_source.store(saved_); }

 private:
  static std::expected<void, std::string> fail(std::span<unsigned char>) {
    return std::unexpected(TEXT);
  }
  auth::RandomSource saved_;
};

}  // namespace fakes

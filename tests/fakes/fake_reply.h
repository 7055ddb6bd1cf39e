#pragma once
// A command reply that records its one answer.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/command_channel.h"

namespace fakes {

struct Answer {
  std::mutex m;
  int count = 0;
  std::optional<std::string> json, error;
  std::optional<std::vector<std::uint8_t>> bytes;
  platform::Taken taken;  // kept for the test to call, as the page taking the answer would
};

class FakeReply : public platform::Reply {
 public:
  explicit FakeReply(std::shared_ptr<Answer> a) : a_(std::move(a)) {}
  void json(std::string t) override { std::lock_guard l(a_->m); ++a_->count; a_->json = std::move(t); }
  void bytes(std::vector<std::uint8_t> b, platform::Taken taken) override {
    std::lock_guard l(a_->m);
    ++a_->count;
    a_->bytes = std::move(b);
    a_->taken = std::move(taken);
  }
  void error(std::string t) override { std::lock_guard l(a_->m); ++a_->count; a_->error = std::move(t); }

 private:
  std::shared_ptr<Answer> a_;
};

}  // namespace fakes

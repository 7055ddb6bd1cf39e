#pragma once
// The page-to-native direction as the command bodies see it: one answer per call, and the
// readers of a call's arguments.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/command_channel.h"

namespace bridge {

// Answers the page exactly once: a body that ends without answering (or fails) still answers.
class Responder {
 public:
  explicit Responder(std::unique_ptr<platform::Reply> reply) : reply_(std::move(reply)) {}
  Responder(Responder&&) = default;
  ~Responder();
  void json(const nlohmann::json& value);
  void raw_json(std::string text);
  // `taken` as platform::Reply has it: once the page holds the whole answer, or never can.
  void bytes(std::vector<std::uint8_t> data, platform::Taken taken = {});
  void error(std::string text);

 private:
  std::unique_ptr<platform::Reply> reply_;
};

// Argument readers: each reads the value under `key` of the argument object. The failure is
// the text of the invalid-argument error.
namespace args {
using Error = std::string;
std::expected<std::string, Error> text(const nlohmann::json& a, const char* key);
std::expected<std::optional<std::string>, Error> optional_text(const nlohmann::json& a,
                                                               const char* key);
std::expected<bool, Error> boolean(const nlohmann::json& a, const char* key);
std::expected<std::uint32_t, Error> u32(const nlohmann::json& a, const char* key);
std::expected<std::int64_t, Error> i64(const nlohmann::json& a, const char* key);
}  // namespace args

}  // namespace bridge

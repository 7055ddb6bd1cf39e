/*
 * Sends a command's single answer through the held reply and reads typed arguments from a JSON
 * object. Each answering method moves the reply out before using it, so only the first answer is
 * delivered and later calls do nothing. A responder destroyed without answering sends an error
 * instead.
 */
#include "bridge/responder.h"

#include "json/strict.h"

namespace bridge {

Responder::~Responder() {
  if (reply_) reply_->error("the command ended without an answer");
}

void Responder::json(const nlohmann::json& value) { raw_json(json::dump(value)); }

void Responder::raw_json(std::string text) {
  if (auto r = std::move(reply_)) r->json(std::move(text));
}

// When the reply was already used, the taken callback is still called, so it runs whether or not
// the bytes are sent.
void Responder::bytes(std::vector<std::uint8_t> data, platform::Taken taken) {
  if (auto r = std::move(reply_))
    r->bytes(std::move(data), std::move(taken));
  else if (taken)
    taken();
}

void Responder::error(std::string text) {
  if (auto r = std::move(reply_)) r->error(std::move(text));
}

namespace args {
namespace {

// A non-object argument is treated as though every key were missing.
const nlohmann::json* find(const nlohmann::json& a, const char* key) {
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string, Error> text(const nlohmann::json& a, const char* key) {
  const auto* v = find(a, key);
  if (!v) return std::unexpected("missing required key");
  if (!v->is_string()) return std::unexpected("expected text");
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, Error> optional_text(const nlohmann::json& a,
                                                               const char* key) {
  const auto* v = find(a, key);
  // An absent key and an explicit null both give an empty optional; only a value of another type
  // is an error.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected("expected text or null");
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<bool, Error> boolean(const nlohmann::json& a, const char* key) {
  const auto* v = find(a, key);
  if (!v) return std::unexpected("missing required key");
  if (!v->is_boolean()) return std::unexpected("expected true or false");
  return v->get<bool>();
}

std::expected<std::uint32_t, Error> u32(const nlohmann::json& a, const char* key) {
  const auto* v = find(a, key);
  if (!v) return std::unexpected("missing required key");
  auto n = json::as_u32(*v);
  if (!n) return std::unexpected("expected an integer from 0 to 4294967295");
  return *n;
}

std::expected<std::int64_t, Error> i64(const nlohmann::json& a, const char* key) {
  const auto* v = find(a, key);
  if (!v) return std::unexpected("missing required key");
  auto n = json::as_i64(*v);
  if (!n) return std::unexpected("expected a signed 64-bit integer");
  return *n;
}

}  // namespace args

}  // namespace bridge

#pragma once
// The page-to-native command channel. The adapter checks every call against the grant table
// with the calling view's current URL before it reaches the command handler, so a handler
// only ever sees calls from pages that a grant covers.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window.h"

namespace platform {

// Called once, on the main thread, when the page has taken a bytes answer whole or can no
// longer take it (its page or its view went): whatever was kept back for it may then go.
using Taken = std::function<void()>;

// Takes exactly one answer. The adapter delivers it on the main thread whatever thread
// answers; an answer after the first is ignored.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void json(std::string json_text) = 0;
  // `taken` may be empty; a reply that cannot send the bytes at all still calls it.
  virtual void bytes(std::vector<std::uint8_t> data, Taken taken) = 0;
  virtual void error(std::string text) = 0;
};

struct Invocation {
  std::string name;
  nlohmann::json args;  // always an object
  std::shared_ptr<Window> window;
  std::unique_ptr<Reply> reply;
};

// Answers true when the name is in the table (the handler has taken the invocation and
// answers it, now or later); false leaves the answer to the channel's not-found error.
using CommandHandler = std::function<bool(Invocation&)>;

// The channel's own error texts.
inline std::string not_found_error(const std::string& command) {
  return "command " + command + " not found";
}
inline std::string refused_error(const std::string& command) {
  return "command " + command + " not allowed on this page";
}
inline std::string invalid_argument_error(const std::string& command, const std::string& key,
                                          const std::string& why) {
  return "invalid argument \"" + key + "\" for command " + command + ": " + why;
}

}  // namespace platform

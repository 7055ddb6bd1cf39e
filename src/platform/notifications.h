#pragma once
// Desktop banners with actions. The adapter keeps each banner's extras and hands them back
// with its action events, on a thread of its own (never the event loop).
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

struct BannerAction {
  std::string id;
  std::string title;
  bool foreground = false;      // brings the application forward when pressed
  bool destructive = false;
  bool authentication = false;
  bool text_input = false;      // an inline reply field
  std::string text_button;
  std::string text_placeholder;
};

struct Banner {
  std::string title;
  std::optional<std::string> body;
  std::string action_type;       // a registered type, or empty for none
  nlohmann::json extras = nlohmann::json::object();
  std::string thread_identifier; // groups banners of one conversation where supported
};

struct BannerEvent {
  std::string action;  // an action id, or "tap" for a click on the banner itself
  nlohmann::json extras = nlohmann::json::object();  // the banner's; empty when unknown
  std::optional<std::string> reply_text;              // inline reply, where supported
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual void register_action_type(std::string id, std::vector<BannerAction> actions) = 0;
  virtual void add_listener(std::function<void(const BannerEvent&)> listener) = 0;
  // Hands the banner over and returns at once, without waiting for the server: banners are
  // posted in the order given from the adapter's own thread, which writes a banner it could
  // not post as one line on the error stream. Fails only when there is nothing to post to at
  // all (the adapter is going).
  virtual std::expected<void, std::string> show(const Banner& banner) = 0;
  // The server can take a typed reply on a banner, as far as it has told us: false until then.
  // Never waits for the server.
  virtual bool supports_inline_reply() const = 0;
};

}  // namespace platform

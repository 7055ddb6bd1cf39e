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

// Why a rich banner did not go out: the server offers no actions (it cannot carry one), or it
// refused the banner or could not be reached (with the failure's text).
enum class RichMiss { no_actions, failed };

struct Banner {
  std::string title;
  std::optional<std::string> body;
  std::string action_type;       // a registered type, or empty for none
  nlohmann::json extras = nlohmann::json::object();
  std::string thread_identifier; // groups banners of one conversation where supported
  // A rich banner: its buttons are those of `category` (a registered category, or empty for
  // none), what the user does with it goes to the delegate, not to the listeners, and it is
  // posted only where the server offers actions. When it does not go out, `fallback` runs
  // once on the adapter's thread (in place of the failure line) and may post another banner.
  bool rich = false;
  std::string category;
  std::function<void(RichMiss, const std::string& why)> fallback;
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
  // The rich banners' categories, as one set that replaces any earlier one, and the delegate
  // that hears what is done with rich banners. Rich and plain names never meet: a category
  // may have the name of an action type.
  virtual void set_categories(std::vector<std::pair<std::string, std::vector<BannerAction>>> categories) = 0;
  virtual void set_delegate(std::function<void(const BannerEvent&)> delegate) = 0;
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

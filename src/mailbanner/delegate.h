#pragma once
// What the user does with a rich banner: a click opens its thread (or reopens an unsent
// reply), the buttons open the thread for a reply, a forward or a reminder, or mark it done,
// move it to Trash or send a quick reply on a short-lived thread. Mail-changing buttons are
// refused while the app is locked.
#include <optional>
#include <string>
#include <variant>

#include "core/app.h"
#include "mailbanner/rich.h"
#include "platform/notifications.h"
#include "poll/records.h"

namespace mailbanner {

// The adapter's name for a click on the banner itself.
inline constexpr std::string_view DEFAULT_ACTION = "tap";

namespace step {
struct Open {
  std::optional<std::string> mode;  // "reply", "replyAll" or "forward"
  bool remind = false;
  bool operator==(const Open&) const = default;
};
struct Done {
  std::string token;
  bool operator==(const Done&) const = default;
};
struct Trash {
  std::string token;
  bool operator==(const Trash&) const = default;
};
struct Reply {
  std::string token;
  std::string text;  // trimmed, whole
  Unsent unsent;
  bool operator==(const Reply&) const = default;
};
struct Unsent {
  mailbanner::Unsent unsent;
  std::string message;
  bool operator==(const Unsent&) const = default;
};
struct Notify {
  std::string text;
  bool unmasked = false;
  bool operator==(const Notify&) const = default;
};
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
}  // namespace step

using Step = std::variant<step::Open, step::Done, step::Trash, step::Reply, step::Unsent,
                          step::Notify, step::Nothing>;

Step decide(const std::string& action, const poll::Thread& thread,
            const std::optional<std::string>& text, bool locked);
// Carries `step` out for the banner's thread; Done, Trash and Reply on a thread of their own,
// so that this returns at once.
void perform(core::App& app, const poll::Thread& thread, const Step& step);
// The blocking half of Done, Trash and Reply: the request and the banner that reports it.
void finish_in_background(core::App& app, const Step& step);

// The delegate: one event about a rich banner. Never waits for the network.
void did_receive(core::App& app, const platform::BannerEvent& event);

}  // namespace mailbanner

#pragma once
// Rich mail banners: six buttons from one of two categories (a quick reply with a text field
// where the server has one, reply, forward, mark done, remind me, trash) and, in the banner's
// extras, the thread they act on. Whenever a banner cannot go out this way it goes out plain.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "platform/notifications.h"
#include "poll/records.h"

namespace mailbanner {

// The rich banners' category of a thread with one recipient, and of one with several. Not the
// plain banners' action type of the same name (plain.h): the two never meet.
inline constexpr std::string_view MAIL_CATEGORY = "velsor.mail";
inline constexpr std::string_view MAIL_ALL_CATEGORY = "velsor.mail.all";
inline constexpr std::size_t UNSENT_CHARS = 5000;
inline constexpr std::string_view UNSENT_TITLE = "Reply not sent";

// Set once the delegate and both categories are in place; rich banners only from then on.
struct RichBanners {
  std::atomic<bool> ready{false};
};

// A quick reply that could not be sent, kept in its "Reply not sent" banner.
struct Unsent {
  std::string account;
  std::string threadId;
  std::string text;  // at most 5000 characters
  bool all = false;
  bool operator==(const Unsent&) const = default;

  // Compact JSON: account, threadId, text, all.
  std::string to_json() const;
  // account, threadId and text required; all false when missing; other keys ignored.
  static std::optional<Unsent> parse(std::string_view json);
};

// The thread a mail banner carries, read back: account, threadId and act required.
std::optional<poll::Thread> parse_thread(std::string_view json);

std::vector<platform::BannerAction> category(bool all);

// The setup step's rich-banner installation: the delegate, both categories, then ready.
// Main thread.
void install(core::App& app);
bool rich_ready(core::App& app);

// Posts one mail note of the poller: rich when it names a thread, the app is unlocked and the
// rich banners are ready, else (and whenever the rich one does not go out) plain.
void show_rich(core::App& app, const poll::Note& note);

// "{message} Click to finish it.", cut to 1000 characters.
std::string unsent_body(const std::string& message);
// The "Reply not sent" banner, which keeps the reply: clicking it reopens the reply in the
// page with its text, on the rich path and on the plain one alike.
void show_unsent(core::App& app, const Unsent& unsent, const std::string& message);
// What clicking it does: the main window, and an "open" event with the reply's text.
void reopen_unsent(core::App& app, const Unsent& unsent);

// The "open" page event: type, account, threadId, mode when given, remind when true.
nlohmann::json open_message(const std::string& account, const std::string& thread_id,
                            const std::optional<std::string>& mode, bool remind);

}  // namespace mailbanner

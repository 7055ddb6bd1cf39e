#pragma once
// Plain banners through the desktop's notification service: the one way the program posts
// a simple banner, the plain form of a mail banner with "Reply" and "Archive", and the
// listener that acts on them and on clicks.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "platform/framework.h"
#include "platform/notifications.h"
#include "poll/records.h"

namespace mailbanner {

inline constexpr std::size_t TITLE_CHARS = 200;
inline constexpr std::size_t BODY_CHARS = 1000;
inline constexpr std::string_view MASKED_TITLE = "Velsor Inbox";
inline constexpr std::string_view MASKED_BODY = "You have a new notification";
inline constexpr std::string_view MAIL_ACTION_TYPE = "velsor.mail";

// The first `chars` Unicode scalar values of `text`, cut between characters. Bytes that are
// not UTF-8 become U+FFFD, one character each, so the result is always valid UTF-8.
std::string cut(std::string_view text, std::size_t chars);

// One plain banner; masked while the app is locked. An empty body leaves the banner without
// one. Any thread.
void notify_user(core::App& app, const std::string& title, const std::string& body);
// The same, never masked: only for the refusals that ask the user to unlock.
void notify_unmasked(core::App& app, const std::string& title, const std::string& body);
// A mail note as a plain banner: with "Reply" and "Archive" when it names a thread and the
// app is unlocked, else as notify_user.
void notify_mail_plain(core::App& app, const poll::Note& note);
// Posts one mail note of the poller: rich where it can (rich.h), else plain.
void show(core::App& app, const poll::Note& note);
// The plain "Reply not sent" banner: as notify_user, with `extras` (the unsent reply, "u")
// kept, so that a click on it reopens the reply.
void notify_unsent_plain(core::App& app, const std::string& title, const std::string& body,
                         const nlohmann::json& extras);

// The actions of the plain mail banner type: "reply" (foreground), "archive".
std::vector<platform::BannerAction> mail_actions();
// The setup step's banner registrations: the type "velsor.mail", then the listener.
void register_plain_actions(core::App& app);
// The listener: acts on a pressed "archive" or "reply" and on a click ("tap"), which on a
// "Reply not sent" banner reopens the reply. Runs on the
// notification service's thread, never the main thread: "archive" waits for the network.
void register_mail_actions(core::App& app, const platform::BannerEvent& event);

// The page's notify command: a banner with the title and the body (none: empty). Null.
nlohmann::json notify_command(core::App& app, const std::string& title,
                              const std::optional<std::string>& body);

}  // namespace mailbanner

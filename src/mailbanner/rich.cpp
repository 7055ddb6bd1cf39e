/*
 * Builds rich mail banners and the "Reply not sent" banner, and reads back the JSON they carry.
 * install registers the delegate and both button categories before it sets the ready flag.
 * show_rich and show_unsent post rich only after that flag is set. They post the plain form from
 * plain.cpp when the flag is not set, and also whenever the service refuses or later misses the
 * rich form. The thread rides in the extras as JSON under "d", an unsent reply under "u"; both are
 * read back through one strict reader.
 */
#include "mailbanner/rich.h"

#include <cstdio>
#include <memory>

#include "applock/lock_state.h"
#include "bridge/bridge.h"
#include "json/strict.h"
#include "mailbanner/delegate.h"
#include "mailbanner/plain.h"
#include "mainwindow/main_window.h"

namespace mailbanner {
namespace {

platform::BannerAction action(std::string id, std::string title, bool foreground = false,
                              bool destructive = false) {
  platform::BannerAction a;
  a.id = std::move(id);
  a.title = std::move(title);
  a.foreground = foreground;
  a.destructive = destructive;
  return a;
}

std::optional<std::string> text_at(const nlohmann::json& j, const char* key, bool required) {
  auto it = j.find(key);
  // A missing key gives no value, and so does a null unless the key is required. Any other
  // non-text throws, which read_object turns into a failed parse.
  if (it == j.end() || (!required && it->is_null())) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(key);
  return it->get<std::string>();
}

// Reads `json` as an object whose keys `required` are texts; the callback reads the rest.
template <class T, class F>
std::optional<T> read_object(std::string_view json, std::initializer_list<const char*> required, F&& rest) {
  auto doc = ::json::parse_strict(json);
  if (!doc || !doc->is_object()) return std::nullopt;
  for (const char* key : required) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
  }
  bool all = false;
  if (auto it = doc->find("all"); it != doc->end()) {
    // A present "all" must be a boolean: {"all":1} rejects the whole object instead of reading as
    // false.
    if (!it->is_boolean()) return std::nullopt;
    all = it->get<bool>();
  }
  try {
    return rest(*doc, all);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string Unsent::to_json() const {
  // ordered_json keeps the keys in the order written: account, threadId, text, all.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["account"] = account;
  j["threadId"] = threadId;
  j["text"] = text;
  j["all"] = all;
  return ::json::dump(j);
}

std::optional<Unsent> Unsent::parse(std::string_view json) {
  return read_object<Unsent>(json, {"account", "threadId", "text"}, [](const nlohmann::json& j, bool all) {
    return Unsent{j["account"].get<std::string>(), j["threadId"].get<std::string>(),
                  j["text"].get<std::string>(), all};
  });
}

std::optional<poll::Thread> parse_thread(std::string_view json) {
  return read_object<poll::Thread>(json, {"account", "threadId", "act"}, [](const nlohmann::json& j, bool all) {
    // rep, ra and tr are optional. Missing or null gives none, and any other non-text rejects the
    // whole thread.
    return poll::Thread{j["account"].get<std::string>(), j["threadId"].get<std::string>(),
                        j["act"].get<std::string>(), text_at(j, "rep", false),
                        text_at(j, "ra", false),  text_at(j, "tr", false), all};
  });
}

std::vector<platform::BannerAction> category(bool all) {
  platform::BannerAction reply = action(all ? "velsor.replyall" : "velsor.reply",
                                        all ? "Quick Reply All" : "Quick Reply");
  reply.text_input = true;
  reply.text_button = "Send";
  // The placeholder follows the chosen id, so it always matches the button's title.
  reply.text_placeholder = reply.id == "velsor.replyall" ? "Reply all" : "Reply";
  return {reply,
          action(all ? "velsor.replyallopen" : "velsor.replyopen", all ? "Reply All" : "Reply", true),
          action("velsor.forward", "Forward", true),
          action("velsor.archive", "Mark Done"),
          action("velsor.remind", "Remind Me", true),
          action("velsor.trash", "Trash", false, true)};
}

void install(core::App& app) {
  auto rich = std::make_shared<RichBanners>();
  // The state is first kept in the app and then read back through app.state, so the flag set below
  // is the instance that rich_ready looks up.
  app.keep(rich);
  auto* kept = app.state<RichBanners>();
  auto& notifications = app.fw().notifications();
  notifications.set_delegate([&app](const platform::BannerEvent& event) { did_receive(app, event); });
  notifications.set_categories({{std::string(MAIL_CATEGORY), category(false)},
                                {std::string(MAIL_ALL_CATEGORY), category(true)}});
  // The flag is set last, with release ordering. A thread that sees ready through rich_ready's
  // acquire load also sees the delegate and both categories in place.
  kept->ready.store(true, std::memory_order_release);
}

bool rich_ready(core::App& app) {
  auto* rich = app.state<RichBanners>();
  return rich && rich->ready.load(std::memory_order_acquire);
}

void show_rich(core::App& app, const poll::Note& note) {
  if (!note.thread || applock::is_locked(app) || !rich_ready(app)) return notify_mail_plain(app, note);
  const poll::Thread& thread = *note.thread;
  platform::Banner banner;
  banner.title = cut(note.title, TITLE_CHARS);
  banner.body = cut(note.body, BODY_CHARS);
  banner.rich = true;
  banner.category = std::string(thread.all ? MAIL_ALL_CATEGORY : MAIL_CATEGORY);
  banner.thread_identifier = thread.account + ":" + thread.threadId;
  banner.extras = {{"d", thread.to_json()}};
  // The note is copied into the fallback because the service may call it after show_rich has
  // returned. Only RichMiss::failed is logged, but every miss falls back to the plain banner.
  banner.fallback = [&app, note](platform::RichMiss miss, const std::string&) {
    if (miss == platform::RichMiss::failed)
      std::fputs("notification could not be shown the new way; using the old one\n", stderr);
    notify_mail_plain(app, note);
  };
  // An immediate refusal also posts the plain banner.
  if (auto shown = app.fw().notifications().show(banner); !shown) notify_mail_plain(app, note);
}

std::string unsent_body(const std::string& message) { return cut(message + " Click to finish it.", BODY_CHARS); }

void show_unsent(core::App& app, const Unsent& unsent, const std::string& message) {
  std::string body = unsent_body(message);
  // The same "u" extras go on both forms, which is what lets the plain listener's "tap" reopen the
  // reply.
  nlohmann::json extras = {{"u", unsent.to_json()}};
  if (!rich_ready(app)) return notify_unsent_plain(app, std::string(UNSENT_TITLE), body, extras);
  platform::Banner banner;
  banner.title = std::string(UNSENT_TITLE);
  banner.body = body;
  banner.rich = true;
  banner.extras = extras;
  banner.fallback = [&app, body, extras](platform::RichMiss miss, const std::string&) {
    if (miss == platform::RichMiss::failed)
      std::fputs("notification could not be shown the new way; using the old one\n", stderr);
    notify_unsent_plain(app, std::string(UNSENT_TITLE), body, extras);
  };
  if (auto shown = app.fw().notifications().show(banner); !shown)
    notify_unsent_plain(app, std::string(UNSENT_TITLE), body, extras);
}

void reopen_unsent(core::App& app, const Unsent& unsent) {
  mainwindow::show_main(app);
  // A reply-all becomes mode "replyAll", a single reply carries no mode, and remind is never set.
  auto event = open_message(unsent.account, unsent.threadId,
                            unsent.all ? std::optional<std::string>("replyAll") : std::nullopt, false);
  event["reply"] = true;
  // The text is cut to 5000 characters again before it reaches the page, whatever the stored reply
  // holds.
  event["text"] = cut(unsent.text, UNSENT_CHARS);
  bridge::emit(app, std::move(event));
}

nlohmann::json open_message(const std::string& account, const std::string& thread_id,
                            const std::optional<std::string>& mode, bool remind) {
  nlohmann::json event = {{"type", "open"}, {"account", account}, {"threadId", thread_id}};
  if (mode) event["mode"] = *mode;
  if (remind) event["remind"] = true;
  return event;
}

}  // namespace mailbanner

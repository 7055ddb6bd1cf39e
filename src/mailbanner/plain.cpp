/*
 * Posts plain banners through the desktop notification service and acts on what the user does with
 * them. post_plain masks the title and body while the app is locked. The mail form stores account,
 * threadId and act in the banner's extras, and register_mail_actions reads them back when
 * "archive", "reply" or "tap" arrives.
 */
#include "mailbanner/plain.h"

#include <cstdio>

#include "applock/lock_state.h"
#include "bridge/bridge.h"
#include "core/utf8.h"
#include "mailbanner/rich.h"
#include "mainwindow/main_window.h"
#include "poll/actions.h"

namespace mailbanner {
namespace {

// A banner that fails later, at the server, gets the same line from the adapter's own thread;
// this one is for a banner refused at once.
void post(core::App& app, const platform::Banner& banner) {
  auto shown = app.fw().notifications().show(banner);
  // A refused banner is only logged: nothing is retried and no other form is tried.
  if (!shown) std::fprintf(stderr, "notification failed: %s\n", shown.error().c_str());
}

void post_plain(core::App& app, bool locked, const std::string& title, const std::string& body,
                const nlohmann::json& extras = nlohmann::json::object()) {
  platform::Banner banner;
  banner.extras = extras;
  // While the app is locked, both lines are replaced, so a masked banner always has a body even
  // when `body` is empty; `extras` are set either way.
  banner.title = cut(locked ? MASKED_TITLE : title, TITLE_CHARS);
  if (locked || !body.empty()) banner.body = cut(locked ? MASKED_BODY : body, BODY_CHARS);
  post(app, banner);
}

std::string extra_text(const nlohmann::json& extras, const char* key) {
  if (!extras.is_object()) return {};
  auto it = extras.find(key);
  // Every miss gives an empty string: extras that are not an object, a missing key, or a value
  // that is not a string. Callers therefore test for emptiness rather than presence.
  return it != extras.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string cut(std::string_view text, std::size_t chars) {
  std::string out;
  // This is a capacity hint only. A UTF-8 character takes at most four bytes, but each bad byte
  // grows into the three-byte U+FFFD, so the result may outgrow it.
  out.reserve(std::min(text.size(), chars * 4));
  std::size_t count = 0;
  while (!text.empty() && count < chars) {
    std::size_t n = core::utf8_sequence_length(text);
    // A zero length marks a byte that starts no valid sequence; it is replaced and skipped alone,
    // so the loop always advances. Example: cut("héllo", 2) takes 'h' (one byte) and 'é' (two
    // bytes) and returns three bytes.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
    ++count;
  }
  return out;
}

void notify_user(core::App& app, const std::string& title, const std::string& body) {
  post_plain(app, applock::is_locked(app), title, body);
}

void notify_unmasked(core::App& app, const std::string& title, const std::string& body) {
  post_plain(app, false, title, body);
}

void notify_mail_plain(core::App& app, const poll::Note& note) {
  // Without a thread, or while locked, the banner has no action type and empty extras, so the
  // listener has nothing to act on.
  if (!note.thread || applock::is_locked(app)) return notify_user(app, note.title, note.body);
  platform::Banner banner;
  banner.title = cut(note.title, TITLE_CHARS);
  banner.body = cut(note.body, BODY_CHARS);
  banner.action_type = std::string(MAIL_ACTION_TYPE);
  banner.extras["account"] = note.thread->account;
  banner.extras["threadId"] = note.thread->threadId;
  banner.extras["act"] = note.thread->act;
  post(app, banner);
}

void show(core::App& app, const poll::Note& note) { show_rich(app, note); }

void notify_unsent_plain(core::App& app, const std::string& title, const std::string& body,
                         const nlohmann::json& extras) {
  post_plain(app, applock::is_locked(app), title, body, extras);
}

std::vector<platform::BannerAction> mail_actions() {
  platform::BannerAction reply;
  reply.id = "reply";
  reply.title = "Reply";
  reply.foreground = true;
  platform::BannerAction archive;
  archive.id = "archive";
  archive.title = "Archive";
  return {reply, archive};
}

void register_plain_actions(core::App& app) {
  auto& notifications = app.fw().notifications();
  notifications.register_action_type(std::string(MAIL_ACTION_TYPE), mail_actions());
  // The listener holds `app` by reference, so the app must outlive the service's callbacks.
  notifications.add_listener(
      [&app](const platform::BannerEvent& event) { register_mail_actions(app, event); });
}

void register_mail_actions(core::App& app, const platform::BannerEvent& event) {
  std::string account = extra_text(event.extras, "account");
  std::string thread = extra_text(event.extras, "threadId");
  std::string act = extra_text(event.extras, "act");

  if (event.action == "archive") {
    // A banner without act cannot be marked done and is ignored silently.
    if (act.empty()) return;
    if (applock::is_locked(app))
      return notify_unmasked(app, "Velsor Inbox", "Unlock Velsor Inbox to mark it done.");
    // poll::run yields a message only on failure, and notify_user masks it if the app has locked
    // meanwhile.
    if (auto failure = poll::run(app, poll::ActionKind::mark_done, act, std::nullopt))
      notify_user(app, "Velsor Inbox", *failure);
  } else if (event.action == "reply") {
    if (account.empty() || thread.empty()) return;
    mainwindow::show_main(app);
    bridge::emit(app, {{"account", account}, {"reply", true}, {"threadId", thread}, {"type", "open"}});
  } else if (event.action == "tap") {
    // A "Reply not sent" banner carries its reply under "u". When that parses, the click reopens
    // the reply and the thread keys are not used.
    if (auto unsent = Unsent::parse(extra_text(event.extras, "u"))) return reopen_unsent(app, *unsent);
    mainwindow::show_main(app);
    if (!account.empty() && !thread.empty())
      bridge::emit(app, {{"account", account}, {"threadId", thread}, {"type", "open"}});
  }
}

nlohmann::json notify_command(core::App& app, const std::string& title,
                              const std::optional<std::string>& body) {
  notify_user(app, title, body.value_or(""));
  return nullptr;
}

}  // namespace mailbanner

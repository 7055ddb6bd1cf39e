/*
 * Turns a user's action on a mail banner into its effect. did_receive reads the thread and any
 * unsent reply from the banner's extras and handles the default action itself. For other actions,
 * decide maps the action, the thread's tokens, the reply text and the lock state to a Step without
 * touching the app. perform then carries the Step out, handing network steps to a new thread
 * running finish_in_background.
 */
#include "mailbanner/delegate.h"

#include "applock/lock_state.h"
#include "bridge/bridge.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "mailbanner/plain.h"
#include "mainwindow/main_window.h"
#include "poll/actions.h"

namespace mailbanner {
namespace {

constexpr std::string_view TRASH_NO_TOKEN = "Couldn't move it to Trash. Open Velsor Inbox to try again.";

std::string extra_text(const nlohmann::json& extras, const char* key) {
  if (!extras.is_object()) return {};
  auto it = extras.find(key);
  return it != extras.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Step decide(const std::string& action, const poll::Thread& thread,
            const std::optional<std::string>& text, bool locked) {
  if (action == "velsor.replyopen") return step::Open{"reply", false};
  if (action == "velsor.replyallopen") return step::Open{"replyAll", false};
  if (action == "velsor.forward") return step::Open{"forward", false};
  if (action == "velsor.remind") return step::Open{std::nullopt, true};
  if (action == "velsor.archive") {
    if (locked) return step::Notify{"Unlock Velsor Inbox to mark it done.", true};
    return step::Done{thread.act};
  }
  if (action == "velsor.trash") {
    // The token is checked before the lock, so a thread without one gets this text even while
    // locked.
    if (!thread.tr) return step::Notify{std::string(TRASH_NO_TOKEN), false};
    if (locked) return step::Notify{"Unlock Velsor Inbox to move it to Trash.", true};
    return step::Trash{*thread.tr};
  }
  if (action == "velsor.reply" || action == "velsor.replyall") {
    // Trimming uses Unicode white space, so a reply of only spaces or line breaks does nothing.
    std::string trimmed(text ? core::trim_white_space(*text) : std::string_view());
    if (trimmed.empty()) return step::Nothing{};
    bool all = action == "velsor.replyall";
    const auto& token = all ? thread.ra : thread.rep;
    // The unsent copy is built before the token and lock checks, so each failure path below keeps
    // the reply. It holds the text cut to UNSENT_CHARS, while Reply sends the whole trimmed text.
    Unsent unsent{thread.account, thread.threadId, cut(trimmed, UNSENT_CHARS), all};
    if (!token) return step::Unsent{std::move(unsent), "Your reply wasn't sent."};
    if (locked) return step::Unsent{std::move(unsent), "Unlock Velsor Inbox to send it."};
    return step::Reply{*token, std::move(trimmed), std::move(unsent)};
  }
  return step::Nothing{};
}

void finish_in_background(core::App& app, const Step& s) {
  if (const auto* done = std::get_if<step::Done>(&s)) {
    // poll::run answers with a failure text, or with none on success; a successful mark-done shows
    // nothing.
    if (auto failure = poll::run(app, poll::ActionKind::mark_done, done->token, std::nullopt))
      notify_user(app, "Velsor Inbox", *failure);
  } else if (const auto* trash = std::get_if<step::Trash>(&s)) {
    if (auto failure = poll::run(app, poll::ActionKind::trash, trash->token, std::nullopt))
      notify_user(app, "Velsor Inbox", *failure);
    else
      notify_user(app, "Moved to Trash", "It stays in Trash for 30 days.");
  } else if (const auto* reply = std::get_if<step::Reply>(&s)) {
    if (auto failure = poll::run(app, poll::ActionKind::reply, reply->token, reply->text))
      show_unsent(app, reply->unsent, *failure);
    else
      notify_user(app, "Reply sent", "Your reply is on its way.");
  }
}

// Open, Unsent and Notify act at once on this thread. Done, Trash and Reply go to a new thread
// whose closure holds its own copy of the Step and holds app by reference, so app must outlive the
// request.
void perform(core::App& app, const poll::Thread& thread, const Step& s) {
  if (const auto* open = std::get_if<step::Open>(&s)) {
    mainwindow::show_main(app);
    bridge::emit(app, open_message(thread.account, thread.threadId, open->mode, open->remind));
  } else if (std::holds_alternative<step::Done>(s) || std::holds_alternative<step::Trash>(s) ||
             std::holds_alternative<step::Reply>(s)) {
    // The request may take its whole time limit; nothing here waits for it.
    core::spawn("", [&app, s] { finish_in_background(app, s); });
  } else if (const auto* unsent = std::get_if<step::Unsent>(&s)) {
    show_unsent(app, unsent->unsent, unsent->message);
  } else if (const auto* notify = std::get_if<step::Notify>(&s)) {
    if (notify->unmasked)
      notify_unmasked(app, "Velsor Inbox", notify->text);
    else
      notify_user(app, "Velsor Inbox", notify->text);
  }
}

void did_receive(core::App& app, const platform::BannerEvent& event) {
  std::optional<poll::Thread> thread;
  std::optional<Unsent> unsent;
  // A missing, empty or non-string extra leaves the thread or the unsent reply unset.
  if (auto d = extra_text(event.extras, "d"); !d.empty()) thread = parse_thread(d);
  if (auto u = extra_text(event.extras, "u"); !u.empty()) unsent = Unsent::parse(u);

  if (event.action == DEFAULT_ACTION) {
    // A saved unsent reply takes precedence over opening the thread.
    if (unsent) return reopen_unsent(app, *unsent);
    mainwindow::show_main(app);
    if (thread) bridge::emit(app, open_message(thread->account, thread->threadId, std::nullopt, false));
    return;
  }
  // Every other action needs the thread; a banner without a readable one is ignored.
  if (!thread) return;
  // The lock state is read here, once, and passed in, so decide never reads the app.
  bool locked = applock::is_locked(app);
  perform(app, *thread, decide(event.action, *thread, event.reply_text, locked));
}

}  // namespace mailbanner

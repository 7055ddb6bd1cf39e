/*
 * Maps each command name the page sends to a body and to the place that body runs, and answers
 * every invocation whose name it knows. on_command finds the entry by a linear search of TABLE. It
 * then runs the body at once on the calling thread, or moves the invocation into a shared pointer
 * and runs the body on the task pool or the lock's pool. Each body gets a Call that bundles the
 * application, the invocation and a Responder. It reads its arguments through Call::arg, which
 * sends the invalid-argument error itself, and then answers through the Responder. Names not in
 * the table are left to the caller.
 */
#include "shell/commands.h"

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "applock/commands.h"
#include "applock/lock_state.h"
#include "auth/auth.h"
#include "bridge/bridge.h"
#include "bridge/responder.h"
#include "capture/commands.h"
#include "capture/recording.h"
#include "json/strict.h"
#include "mailbanner/plain.h"
#include "mainwindow/main_window.h"
#include "poll/state.h"
#include "updates/updates.h"
#include "services/services.h"

namespace shell {

using bridge::Responder;
namespace args = bridge::args;

namespace {

// Lives only while one body runs. Its references point at the invocation and Responder owned by
// on_command or by the pool task, so a body that answers later, as service_file does, moves the
// Responder out instead of keeping the Call.
struct Call {
  core::App& app;
  platform::Invocation& inv;
  Responder& out;

  // Reads one argument; on failure answers the invalid-argument error and says so.
  template <class T>
  std::optional<T> arg(std::expected<T, args::Error> (*reader)(const nlohmann::json&, const char*),
                       const char* key) {
    // The reader looks the key up in the whole argument object; on failure its error goes into the
    // message together with the command's name and that key.
    auto v = reader(inv.args, key);
    if (!v) {
      out.error(platform::invalid_argument_error(inv.name, key, v.error()));
      return std::nullopt;
    }
    // The caller tests the optional and returns on nullopt without answering again, since the
    // error reply has already been sent here.
    return std::move(*v);
  }
};

// The lock's commands run on threads of their own, so that they never wait behind the pool's.
enum class Where { main_thread, task_pool, lock_lane };

// A row of TABLE: the command name as the page sends it, where the body runs, and a plain function
// pointer, which lets the table be built at compile time.
struct Entry {
  std::string_view name;
  Where where;
  void (*body)(Call&);
};

// --- the shell's own bodies ---

void win_close(Call& c) {
  // Hides the window instead of closing it, the same as a close request from the window frame in
  // on_window_event; the invoking window is passed on even when it is empty.
  mainwindow::hide_main_window(c.app, c.inv.window);
  c.out.json(nullptr);
}

void win_minimize(Call& c) {
  if (c.inv.window) c.inv.window->minimize();
  c.out.json(nullptr);
}

void toggle_maximize(Call& c) {
  if (auto& w = c.inv.window) {
    // is_maximized may give no answer; an unknown state counts as not maximized, so the toggle
    // then maximizes.
    auto maximized = w->is_maximized();
    if (maximized && *maximized)
      w->unmaximize();
    else
      w->maximize();
  }
  // Answers null even when there is no window, so the page's call always gets a reply.
  c.out.json(nullptr);
}

void win_is_maximized(Call& c) {
  bool maximized = false;
  if (c.inv.window) maximized = c.inv.window->is_maximized().value_or(false);
  c.out.json(maximized);
}

void start_drag(Call& c) {
  if (c.inv.window) c.inv.window->start_drag();
  c.out.json(nullptr);
}

void native_ready(Call& c) {
  auto* bridge = c.app.state<bridge::Bridge>();
  // Without a managed Bridge the page gets this error instead of its queued events.
  if (!bridge) return c.out.error("state Bridge is not managed");
  // take_ready receives the calling page's current URL, or an empty string when the invocation has
  // no window.
  std::string page = c.inv.window ? c.inv.window->web_view().current_url() : std::string();
  c.out.json(bridge::take_ready(*bridge, page));
}

// Both notification commands answer "granted" without asking the system.
void notification_granted(Call& c) { c.out.json("granted"); }

// --- bodies of the feature modules ---

void notify(Call& c) {
  // Arguments are read in order, and the body stops at the first that fails, since Call::arg has
  // already answered.
  auto title = c.arg(args::text, "title");
  if (!title) return;
  auto body = c.arg(args::optional_text, "body");
  if (!body) return;
  c.out.json(mailbanner::notify_command(c.app, *title, *body));
}

void set_unread(Call& c) {
  auto count = c.arg(args::i64, "count");
  if (!count) return;
  poll::set_unread(c.app, *count);
  c.out.json(nullptr);
}

void native_heartbeat(Call& c) {
  poll::native_heartbeat(c.app);
  c.out.json(nullptr);
}

// Returns at once: the file is read on a thread of its own, which answers.
void service_file(Call& c) {
  auto id = c.arg(args::text, "id");
  if (!id) return;
  // The Responder goes into a shared pointer because the answer may come later from the read's
  // thread, after this body and its Call are gone; the callback then holds the only way back to
  // the page.
  auto out = std::make_shared<Responder>(std::move(c.out));
  services::service_file(c.app, *id, [out](services::FileBytes bytes, platform::Taken taken) {
    // A failure becomes the command's error text; only bytes come with a taken handle that has to
    // be passed on.
    if (!bytes) return out->error(std::move(bytes.error()));
    // The read's room is given back once the page holds the bytes, not when they leave here.
    out->bytes(std::move(*bytes), std::move(taken));
  });
}

// Answers a body's result: its value as JSON, or its failure text.
template <class T, class F>
void answer(Call& c, const std::expected<T, std::string>& r, F&& write) {
  // answer, answer_null and answer_status turn an expected result into a single reply: the error
  // text on failure, otherwise whatever write produces from the value.
  if (!r) return c.out.error(r.error());
  write(*r);
}
void answer_null(Call& c, const std::expected<void, std::string>& r) {
  if (!r) return c.out.error(r.error());
  c.out.json(nullptr);
}
void answer_status(Call& c, const std::expected<applock::Status, std::string>& r) {
  answer(c, r, [&](const applock::Status& s) { c.out.raw_json(s.to_json()); });
}

void native_auth_begin(Call& c) {
  auto link = c.arg(args::optional_text, "link");
  if (!link) return;
  auto hint = c.arg(args::optional_text, "hint");
  if (!hint) return;
  answer_null(c, auth::native_auth_begin(c.app, c.inv.window, *link, *hint));
}

// Of the lock commands, unlock and configure run on the lock lane (see TABLE), and the others on
// the main thread.
void lock_now(Call& c) { answer_null(c, applock::lock_now(c.app)); }
void lock_status(Call& c) { answer_status(c, applock::lock_status(c.app)); }
void lock_activity(Call& c) { answer_null(c, applock::lock_activity(c.app)); }
void lock_unlock(Call& c) {
  // A false result from lock_unlock is an ordinary answer; only a failure of the call itself
  // becomes an error.
  answer(c, applock::lock_unlock(c.app), [&](bool ok) { c.out.json(ok); });
}
void lock_configure(Call& c) {
  auto enabled = c.arg(args::boolean, "enabled");
  if (!enabled) return;
  auto minutes = c.arg(args::u32, "minutes");
  if (!minutes) return;
  answer_status(c, applock::lock_configure(c.app, *enabled, *minutes));
}

void check_for_updates(Call& c) {
  answer(c, updates::check_for_web(c.app),
         [&](const updates::WebCheckResult& r) { c.out.raw_json(r.to_json()); });
}

void meeting_support(Call& c) { c.out.raw_json(capture::support(c.app).to_json()); }
void meeting_request_permission(Call& c) {
  auto kind = c.arg(args::text, "kind");
  if (!kind) return;
  answer(c, capture::request_permission(c.app, *kind),
         [&](const capture::Support& s) { c.out.raw_json(s.to_json()); });
}
void meeting_open_settings(Call& c) {
  auto kind = c.arg(args::text, "kind");
  if (!kind) return;
  answer_null(c, capture::open_settings(c.app, *kind));
}
void meeting_capture_start(Call& c) {
  // The capture module reads the start request whole, so its failure is reported under the key
  // "req" and not under a single argument's name.
  auto req = capture::read_start_request(c.inv.args);
  if (!req) return c.out.error(platform::invalid_argument_error(c.inv.name, "req", req.error()));
  answer_null(c, capture::meeting_capture_start(c.app, *req));
}
void meeting_capture_pause(Call& c) {
  capture::pause(c.app);
  c.out.json(nullptr);
}
void meeting_capture_resume(Call& c) {
  capture::resume(c.app);
  c.out.json(nullptr);
}
void meeting_capture_stop(Call& c) {
  // stop_and_wait waits for the capture to end, which is why this command runs on the task pool.
  answer(c, capture::stop_and_wait(c.app, capture::Reason::page()),
         [&](const capture::Outcome& o) { c.out.raw_json(o.to_json()); });
}
void meeting_capture_status(Call& c) { c.out.raw_json(capture::status(c.app).to_json()); }
void meeting_capture_ack(Call& c) {
  capture::ack(c.app);
  c.out.json(nullptr);
}

// Looked up by exact name, and the first match wins, so each name must appear only once. The
// update check, the permission request and capture start and stop run on the task pool, which
// keeps them off the main thread. service_file stays on the main thread because it only starts a
// read and returns.
constexpr auto TABLE = std::to_array<Entry>({
    {"notify", Where::main_thread, notify},
    {"lock_now", Where::main_thread, lock_now},
    {"lock_status", Where::main_thread, lock_status},
    {"lock_unlock", Where::lock_lane, lock_unlock},
    {"lock_activity", Where::main_thread, lock_activity},
    {"lock_configure", Where::lock_lane, lock_configure},
    {"win_close", Where::main_thread, win_close},
    {"win_minimize", Where::main_thread, win_minimize},
    {"toggle_maximize", Where::main_thread, toggle_maximize},
    {"win_is_maximized", Where::main_thread, win_is_maximized},
    {"start_drag", Where::main_thread, start_drag},
    {"native_ready", Where::main_thread, native_ready},
    {"notification_permission", Where::main_thread, notification_granted},
    {"notification_request", Where::main_thread, notification_granted},
    {"native_heartbeat", Where::main_thread, native_heartbeat},
    {"native_auth_begin", Where::main_thread, native_auth_begin},
    {"set_unread", Where::main_thread, set_unread},
    {"check_for_updates", Where::task_pool, check_for_updates},
    {"service_file", Where::main_thread, service_file},
    {"meeting_support", Where::task_pool, meeting_support},
    {"meeting_request_permission", Where::task_pool, meeting_request_permission},
    {"meeting_open_settings", Where::main_thread, meeting_open_settings},
    {"meeting_capture_start", Where::task_pool, meeting_capture_start},
    {"meeting_capture_pause", Where::main_thread, meeting_capture_pause},
    {"meeting_capture_resume", Where::main_thread, meeting_capture_resume},
    {"meeting_capture_stop", Where::task_pool, meeting_capture_stop},
    {"meeting_capture_status", Where::main_thread, meeting_capture_status},
    {"meeting_capture_ack", Where::main_thread, meeting_capture_ack},
});

}  // namespace

// Returns false only for an unknown name, leaving the invocation untouched; for a known name it
// returns true at once, even while the body still waits for a pool thread.
bool on_command(core::App& app, platform::Invocation& invocation) {
  const Entry* entry = nullptr;
  for (const auto& e : TABLE) {
    if (e.name == invocation.name) {
      entry = &e;
      break;
    }
  }
  if (!entry) return false;
  if (entry->where == Where::main_thread) {
    // On the main thread the Responder and Call live on this stack while the body runs.
    Responder out(std::move(invocation.reply));
    Call call{app, invocation, out};
    entry->body(call);
    return true;
  }
  // The invocation is moved into a shared pointer so that the task owns it after this call
  // returns; the task then moves the reply into a Responder of its own.
  auto taken = std::make_shared<platform::Invocation>(std::move(invocation));
  // lock_lane commands go to the application's lock_tasks pool and task_pool commands to tasks, so
  // an unlock is not queued behind an update check.
  auto& pool = entry->where == Where::lock_lane ? app.lock_tasks() : app.tasks();
  // app is captured by reference; the application handle lives until the process ends (see
  // run.cpp).
  auto spawned = pool.spawn([&app, taken, body = entry->body] {
    Responder out(std::move(taken->reply));
    Call call{app, *taken, out};
    body(call);
  });
  if (!spawned) {
    // No thread will run the body: the command fails now, and the application goes on.
    std::fprintf(stderr, "%s: %s\n", taken->name.c_str(), spawned.error().c_str());
    // The task never ran, so the reply is still in taken, and a temporary Responder can send the
    // spawn error to the page.
    Responder(std::move(taken->reply)).error(spawned.error());
  }
  return true;
}

}  // namespace shell

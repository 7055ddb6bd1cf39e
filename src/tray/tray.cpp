#include "tray/tray.h"

#include <chrono>
#include <cstdio>

#include "platform/event_loop.h"
#include "platform/framework.h"

namespace tray {
namespace {

// How long a worker waits for the main thread to change the item.
constexpr std::chrono::milliseconds MAIN_THREAD_LIMIT{5000};

// Runs `fn` on the main thread: at once there, else posted while the caller waits.
template <class F>
void on_main(core::App& app, F fn) {
  if (app.loop().is_main_thread()) return fn();
  platform::call_on_main(app.loop(), [fn = std::move(fn)]() mutable {
    fn();
    return true;
  }, MAIN_THREAD_LIMIT);
}

// The item could not be made: start-up goes on without it, and without the handles, so that
// everything that would change it finds nothing to do.
void fail(core::App& app, const std::string& error) {
  std::fprintf(stderr, "could not create the tray icon: %s\n", error.c_str());
  app.withdraw<Handles>();
}

void apply_text(platform::StatusItem& item, const Text& text) {
  Shown s = shown(text);
  (void)item.set_tooltip(s.tooltip);
  (void)item.set_title(s.title);
}

}  // namespace

Shown shown(const Text& text) {
  if (text.recording)
    return {"Velsor Inbox, recording " + *text.recording, "\u25CF " + *text.recording};
  if (text.unread > 0)
    return {"Velsor Inbox, " + std::to_string(text.unread) + " unread",
            std::to_string(text.unread)};
  return {TOOLTIP, std::nullopt};
}

std::expected<void, std::string> setup(core::App& app,
                                       std::function<void(const std::string&)> on_menu) {
  platform::StatusItemSpec spec;
  spec.id = ITEM_ID;
  spec.tooltip = TOOLTIP;
  spec.icon = glyph_image(false);
  spec.entries = {
      {"tray-open", "Open Velsor Inbox", true},
      {"tray-compose", "New Message", true},
      {RECORD_ENTRY, RECORD_LABEL, false},
      {LOCK_ENTRY, "Lock Now", false},
      {"tray-updates", "Check for Updates\u2026", true},
      {"", "", true},
      {"tray-quit", "Quit Velsor Inbox", true},
  };
  spec.on_menu = std::move(on_menu);
  spec.on_failure = [&app](const std::string& error) { fail(app, error); };
  auto item = app.fw().create_status_item(std::move(spec));
  if (!item) {
    fail(app, item.error());
    return std::unexpected(item.error());
  }
  app.manage<Handles>("tray::Handles");
  return {};
}

std::shared_ptr<platform::StatusItem> main_item(core::App& app) {
  return app.fw().status_item(ITEM_ID);
}

void redraw(core::App& app) {
  if (!app.state<Handles>()) return;
  on_main(app, [&app] {
    auto item = main_item(app);
    auto* handles = app.state<Handles>();
    if (item && handles) apply_text(*item, handles->text.snapshot());
  });
}

// The label is stored at once and the item follows on the main thread without the caller
// waiting: the recording's thread calls this every second. Whatever order the posted changes
// run in, each brings the item to the text state as it stands then, so the last shows the
// latest label.
void set_recording(core::App& app, std::optional<std::string> label) {
  auto* handles = app.state<Handles>();
  if (!handles) return;
  handles->text.with_locked([&](Text& t) { t.recording = std::move(label); });
  platform::run_on_main(app.loop(), [&app] {
    auto item = main_item(app);
    auto* handles = app.state<Handles>();
    if (!item || !handles) return;
    Text text = handles->text.snapshot();
    bool now = text.recording.has_value();
    if (handles->recording_shown != now) {
      handles->recording_shown = now;
      (void)item->set_icon(glyph_image(now));
      (void)item->set_entry_label(handles->record_item, now ? STOP_LABEL : RECORD_LABEL);
    }
    apply_text(*item, text);
  });
}

void show_unread(core::App& app, std::int64_t unread) {
  auto* handles = app.state<Handles>();
  if (!handles) return;
  handles->text.with_locked([&](Text& t) { t.unread = unread; });
  redraw(app);
}

void set_lock_enabled(core::App& app, bool enabled) {
  if (!app.state<Handles>()) return;
  on_main(app, [&app, enabled] {
    auto item = main_item(app);
    if (auto* handles = app.state<Handles>(); item && handles)
      (void)item->set_entry_enabled(handles->lock_item, enabled);
  });
}

void set_record_enabled(core::App& app, bool enabled) {
  if (!app.state<Handles>()) return;
  on_main(app, [&app, enabled] {
    auto item = main_item(app);
    if (auto* handles = app.state<Handles>(); item && handles)
      (void)item->set_entry_enabled(handles->record_item, enabled);
  });
}

}  // namespace tray

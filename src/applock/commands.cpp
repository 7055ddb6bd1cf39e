#include "applock/commands.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "applock/prompt.h"
#include "bridge/bridge.h"
#include "core/atomic_file.h"
#include "core/private_dir.h"
#include "core/thread.h"
#include "mainwindow/main_window.h"
#include "tray/tray.h"

namespace applock {
namespace {

std::unexpected<std::string> not_managed() {
  return std::unexpected(std::string("state applock::LockState is not managed"));
}

// The status-bar item's "Lock Now" is enabled exactly while the lock is switched on.
void show_lock_enabled(core::App& app, bool enabled) { tray::set_lock_enabled(app, enabled); }

// Keeps the file and the lock state in step when two changes run at once: the last file
// written is the state kept. Never held across a prompt.
std::mutex& config_write() {
  static std::mutex m;
  return m;
}

}  // namespace

void announce(core::App& app, bool locked) {
  // The cover comes first: nothing of the page shows once the lock is reported.
  mainwindow::cover(app, locked);
  bridge::dispatch(app, nlohmann::json{{"locked", locked}, {"type", "lock"}});
  if (auto* state = app.state<LockState>()) show_lock_enabled(app, state->config().second);
}

void lock(core::App& app) {
  auto* state = app.state<LockState>();
  if (!state) return;
  bool engaged = state->fields.with_locked([](LockFields& f) {
    if (!f.enabled || f.locked) return false;
    f.locked = true;
    return true;
  });
  if (engaged) announce(app, true);
}

Status status(core::App& app, const LockState& state) {
  auto caps = capabilities(app);
  auto [minutes, enabled] = state.config();
  // A system that cannot tell now is no proof of an account without a password: the lock is
  // offered, and switching it on says why it cannot be done yet.
  return Status{.available = caps.available || caps.cannot_tell.has_value(),
                .biometrics = caps.biometrics,
                .enabled = enabled,
                .minutes = minutes,
                .locked = state.is_locked()};
}

std::expected<void, std::string> lock_now(core::App& app) {
  if (!app.state<LockState>()) return not_managed();
  lock(app);
  return {};
}

std::expected<Status, std::string> lock_status(core::App& app) {
  auto* state = app.state<LockState>();
  if (!state) return not_managed();
  return status(app, *state);
}

std::expected<void, std::string> lock_activity(core::App& app) {
  auto* state = app.state<LockState>();
  if (!state) return not_managed();
  const auto now = app.clock().now();
  state->fields.with_locked([&](LockFields& f) {
    if (!f.locked) f.last_activity = now;
  });
  return {};
}

std::expected<bool, std::string> lock_unlock(core::App& app) {
  auto* state = app.state<LockState>();
  if (!state) return not_managed();
  if (!state->is_locked()) return true;
  auto confirmed = ask(app, *state, "unlock your mailbox");
  if (!confirmed || !*confirmed) return confirmed;
  const auto now = app.clock().now();
  state->fields.with_locked([&](LockFields& f) {
    f.locked = false;
    f.last_activity = now;
  });
  announce(app, false);
  return true;
}

std::expected<Status, std::string> lock_configure(core::App& app, bool enabled,
                                                  std::uint32_t minutes) {
  auto* state = app.state<LockState>();
  if (!state) return not_managed();
  auto [current_minutes, current_enabled] = state->config();
  std::uint32_t m = snap(minutes);
  if (enabled) {
    auto caps = settled_capabilities(app);
    if (caps.cannot_tell)
      return std::unexpected(std::string(UNAVAILABLE_PREFIX) + *caps.cannot_tell);
    if (!caps.available) return std::unexpected(std::string(NOTHING_TO_LOCK_WITH));
  }

  // Switching on or off, or a longer idle time while on, loosens the lock: the owner confirms.
  if (enabled != current_enabled || (current_enabled && m > current_minutes)) {
    auto confirmed = ask(app, *state,
                         !current_enabled ? "turn on the app lock" : "change the app lock");
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    if (!*confirmed) return status(app, *state);
  }

  auto file = path(app);
  if (!file) return std::unexpected(std::string(NO_CONFIG_FOLDER));
  {
    std::lock_guard writing(config_write());
    if (auto folder = core::make_private_dir(file->parent_path()); !folder)
      return std::unexpected(std::move(folder.error()));
    if (auto written = core::write_file_atomically(*file, Config{enabled, m}.to_file_text()); !written)
      return std::unexpected(std::move(written.error()));
    const auto now = app.clock().now();
    state->fields.with_locked([&](LockFields& f) {
      f.minutes = m;
      f.enabled = enabled;
      f.last_activity = now;
      if (!enabled) f.locked = false;
    });
  }
  announce(app, state->is_locked());
  return status(app, *state);
}

void unlock_from_cover(core::App& app) {
  auto unlocked = lock_unlock(app);
  if (!unlocked) mainwindow::cover(app, is_locked(app), std::move(unlocked.error()));
}

bool idle_tick(core::App& app, platform::MonoTime now) {
  auto* state = app.state<LockState>();
  if (!state) return false;
  bool engaged = state->fields.with_locked([&](LockFields& f) {
    if (!f.enabled || f.locked) return false;
    // An activity time after `now` counts as no idle time at all, never as a huge one.
    std::int64_t idle =
        now > f.last_activity
            ? std::chrono::duration_cast<std::chrono::seconds>(now - f.last_activity).count()
            : 0;
    if (idle < static_cast<std::int64_t>(f.minutes) * 60) return false;
    f.locked = true;
    return true;
  });
  if (engaged) announce(app, true);
  return engaged;
}

void start(core::App& app) {
  core::spawn("", [&app] {
    for (;;) {
      app.clock().sleep_for(IDLE_TICK);
      // A tick that fails leaves its crash entry; the idle lock goes on at the next one.
      core::run_guarded([&app] { idle_tick(app, app.clock().now()); });
    }
  });
}

}  // namespace applock

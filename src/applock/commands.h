#pragma once
// Engaging and releasing the lock, the page's lock commands and the idle thread. Every
// change of the lock is announced to the page and the status-bar item.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "applock/lock_state.h"
#include "core/app.h"
#include "platform/clock.h"

namespace applock {

inline constexpr std::chrono::seconds IDLE_TICK{10};

inline constexpr std::string_view NOTHING_TO_LOCK_WITH =
    "This computer has no login password set up, so there is nothing to lock with. Set one in "
    "the system's settings first.";
inline constexpr std::string_view NO_CONFIG_FOLDER = "no config folder";

// Engages the lock when it is switched on and not engaged; otherwise does nothing.
void lock(core::App& app);
// Puts the main window's cover up or down, then tells the page ({"locked":…,"type":"lock"},
// at once, never queued) and the status-bar item.
void announce(core::App& app, bool locked);
Status status(core::App& app, const LockState& state);

// The command bodies. A missing lock state answers the error that says so.
// Main thread:
std::expected<void, std::string> lock_now(core::App& app);
std::expected<Status, std::string> lock_status(core::App& app);
std::expected<void, std::string> lock_activity(core::App& app);
// Task pool (they may wait for the owner at a prompt):
std::expected<bool, std::string> lock_unlock(core::App& app);
std::expected<Status, std::string> lock_configure(core::App& app, bool enabled,
                                                  std::uint32_t minutes);
// The cover's "Unlock" button: lock_unlock, with its failure shown on the cover. Task pool.
void unlock_from_cover(core::App& app);

// One pass of the idle thread at `now`: engages and announces the lock when it has been idle
// for its minutes. True when it engaged.
bool idle_tick(core::App& app, platform::MonoTime now);
// Starts the idle thread (once, after the lock state is registered).
void start(core::App& app);

}  // namespace applock

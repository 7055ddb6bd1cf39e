#pragma once
// Updates: the update state, the background thread that checks every 12 hours and installs
// what it finds, the manual check from the menus (install and restart at once) and the
// page's `check_for_updates`.
#include <chrono>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/locked.h"
#include "platform/updater.h"

namespace updates {

inline constexpr std::chrono::seconds FIRST_WAIT{45};
inline constexpr std::chrono::seconds CHECK_INTERVAL{43'200};

using Result = std::expected<void, std::string>;

// One install started in this process. Its flags are read and written under the lock of
// `Found::installs`.
struct Install {
  std::shared_future<Result> outcome;
  // A manual request runs it or waits for it: the banner of its failure is that request's.
  // Set only while the install runs, so it is settled once the outcome is.
  bool user_waits = false;
  // The "Couldn't update" banner of its failure is taken by a task; one failed install posts
  // one.
  bool told = false;
};

// The managed state. Each field has its own lock; a field's lock may be held while a banner is
// posted (which takes the app lock's mutex briefly), never across a request or an install.
struct Found {
  // The update the last successful check found and nobody has started to install yet.
  core::Locked<std::optional<platform::UpdateRecord>> update;
  // The version installed and waiting for a restart.
  core::Locked<std::optional<std::string>> installed;
  // The version last announced with "Update available".
  core::Locked<std::optional<std::string>> announced;
  // Every install started in this process, by version, with its outcome once it has one: a
  // task that finds the record taken, or that took a record of a version already being
  // installed, answers that install's real result instead of installing again. Taken under
  // `update`'s lock, never the other way.
  core::Locked<std::map<std::string, std::shared_ptr<Install>>> installs;
};

// The answer of `check_for_updates`.
struct WebCheckResult {
  std::string current_version;
  std::string status;  // "update_installed" or "up_to_date"
  std::optional<std::string> update_version;
  // {"current_version":…,"status":…,"update_version":…} in this order.
  std::string to_json() const;
};

// Registers `Found` empty (setup step).
Found& register_state(core::App& app);
// Starts the update thread (once, from the setup step).
void start(core::App& app);

// One check against the feed: the version found and stored, none, or the failure text.
// `announce` turns on the "Update installed" and "You're up to date" banners.
std::expected<std::optional<std::string>, std::string> check(core::App& app, bool announce);
// Installs the stored update. `version` is the one the caller's check found: when another
// task has taken that record, this waits for that install and answers its result.
Result background_install(core::App& app, std::optional<std::string_view> version = std::nullopt);
// A failed cycle of the update thread: the failure text, and whether the thread posts the
// "Couldn't update" banner (not when a manual request that waited for the same install posts
// its own).
struct CycleFailure {
  std::string text;
  bool banner = true;
};
// One cycle of the update thread: a check, and the install of what it found.
std::expected<void, CycleFailure> cycle(core::App& app);

// The menus' "Check for Updates…": starts the manual update task and returns at once.
void on_user_request(core::App& app);
// The manual update task itself (what on_user_request runs on the task pool).
void manual_update(core::App& app);
// The body of `check_for_updates`.
std::expected<WebCheckResult, std::string> check_for_web(core::App& app);

}  // namespace updates

#pragma once
// The operations of meeting capture and of the update check that the menus and the
// status-bar item start. Each is one call, so that it is pointed at its module in one place.
#include <functional>

#include "core/app.h"

namespace menu::handoff {

// Whether a recording runs now.
bool capture_is_active(core::App& app);
// Ends the running recording as stopped by the shell, on a thread of its own; returns at once.
void capture_stop_in_background(core::App& app);
// Whether this machine can record a meeting.
bool capture_supported(core::App& app);
// A check for updates asked for by the user; returns at once.
void updates_on_user_request(core::App& app);

// What a test puts in the place of meeting capture and the update check: when registered as
// managed state, each function it has answers instead of the module.
struct StandIn {
  std::function<bool()> capture_is_active;
  std::function<void()> capture_stop_in_background;
  std::function<bool()> capture_supported;
  std::function<void()> updates_on_user_request;
};

}  // namespace menu::handoff

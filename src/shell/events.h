#pragma once
// The handlers of the window and run events: a closed main window hides, a reopen shows it.
#include "core/app.h"
#include "platform/framework.h"

namespace shell {

// The exit code of the restart after an update. An exit request carries it to the run-event
// handler; it cannot be a process exit status on Linux.
inline constexpr int RESTART_CODE = 2147483647;

void on_window_event(core::App& app, platform::Window& window, platform::WindowEvent& event);
void on_run_event(core::App& app, platform::RunEvent& event);

}  // namespace shell

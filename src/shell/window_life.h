#pragma once
// The main window's life: show and hide, the window-event and run-event handlers.
#include <chrono>
#include <memory>

#include "core/app.h"
#include "platform/framework.h"

namespace shell {

inline constexpr const char* MAIN_LABEL = "main";
// The exit code of the restart after an update. An exit request carries it to the run-event
// handler; it cannot be a process exit status on Linux.
inline constexpr int RESTART_CODE = 2147483647;
inline constexpr std::chrono::milliseconds FULLSCREEN_HIDE_DELAY{800};

// Shows, un-minimizes and focuses the main window; cancels a pending delayed hide. Any thread.
void show_main(core::App& app);
// Hides `window`, leaving full screen first and hiding 800 ms later.
void hide_main_window(core::App& app, const std::shared_ptr<platform::Window>& window);
void on_window_event(core::App& app, platform::Window& window, platform::WindowEvent& event);
void on_run_event(core::App& app, platform::RunEvent& event);

}  // namespace shell

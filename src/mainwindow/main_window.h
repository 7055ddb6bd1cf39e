#pragma once
// The main window's life as every subsystem sees it: show it, hide it.
#include <chrono>
#include <memory>

#include "core/app.h"
#include "platform/framework.h"

namespace mainwindow {

inline constexpr const char* MAIN_LABEL = "main";
inline constexpr std::chrono::milliseconds FULLSCREEN_HIDE_DELAY{800};

// Shows, un-minimizes and focuses the main window; cancels a pending delayed hide. Any thread.
void show_main(core::App& app);
// Hides `window`, leaving full screen first and hiding 800 ms later.
void hide_main_window(core::App& app, const std::shared_ptr<platform::Window>& window);
// Puts the lock cover over the main window's view, or takes it away; `note` is shown under
// its button. Any thread: the change reaches the main thread before anything posted after it.
void cover(core::App& app, bool locked, std::string note = {});

}  // namespace mainwindow

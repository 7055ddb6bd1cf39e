/*
 * Turns a window's close request into a hide, and answers the run loop's reopen and exit requests.
 */
#include "shell/events.h"

#include "capture/commands.h"
#include "mainwindow/main_window.h"

namespace shell {

void on_window_event(core::App& app, platform::Window& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::close_requested) return;
  // Setting prevent_close keeps the window alive so that it can be shown again.
  event.prevent_close = true;
  mainwindow::hide_main_window(app, app.fw().window(window.label()));
}

void on_run_event(core::App& app, platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEvent::Kind::reopen:
      if (!event.has_visible_windows) mainwindow::show_main(app);
      break;
    case platform::RunEvent::Kind::exit_requested:
      // When capture::hold_exit returns true for this exit code, the exit is stopped.
      if (capture::hold_exit(app, event.exit_code, RESTART_CODE)) event.prevent_exit = true;
      break;
    default:
      break;
  }
}

}  // namespace shell

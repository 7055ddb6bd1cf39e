#include "shell/window_life.h"

#include <atomic>

#include "core/thread.h"

namespace shell {
namespace {

// Bumped by every show: a delayed hide that sees another value was overtaken and does nothing.
std::atomic<std::uint64_t> show_generation{0};

}  // namespace

void show_main(core::App& app) {
  ++show_generation;
  auto window = app.fw().window(MAIN_LABEL);
  if (!window) return;
  window->show();
  window->unminimize();
  window->focus();
}

void hide_main_window(core::App& app, const std::shared_ptr<platform::Window>& window) {
  if (!window) return;
  auto fullscreen = window->is_fullscreen();
  if (!fullscreen || !*fullscreen) {
    window->hide();
    return;
  }
  window->leave_fullscreen();
  std::uint64_t generation = show_generation.load();
  // The window needs its full-screen exit to finish before it can hide cleanly.
  core::spawn("", [&app, window, generation] {
    app.clock().sleep_for(FULLSCREEN_HIDE_DELAY);
    if (show_generation.load() == generation) window->hide();
  });
}

void on_window_event(core::App& app, platform::Window& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::close_requested) return;
  event.prevent_close = true;
  hide_main_window(app, app.fw().window(window.label()));
}

void on_run_event(core::App& app, platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEvent::Kind::reopen:
      if (!event.has_visible_windows) show_main(app);
      break;
    case platform::RunEvent::Kind::exit_requested:
      // Nothing holds an exit back while no recording can run.
      break;
    default:
      break;
  }
}

}  // namespace shell

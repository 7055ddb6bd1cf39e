#include "mainwindow/main_window.h"

#include <atomic>

#include "core/thread.h"

namespace mainwindow {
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

void cover(core::App& app, bool locked, std::string note) {
  if (auto window = app.fw().window(MAIN_LABEL)) window->cover(locked, std::move(note));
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

}  // namespace mainwindow

#include "shell/setup.h"

#include <cstdio>
#include <cstdlib>

#include "applock/commands.h"
#include "applock/lock_state.h"
#include "auth/auth.h"
#include "bridge/bridge.h"
#include "core/atomic_file.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "mailbanner/plain.h"
#include "mailbanner/rich.h"
#include "mainwindow/main_window.h"
#include "menu/handoff.h"
#include "menu/menu.h"
#include "http/http.h"
#include "poll/state.h"
#include "services/services.h"
#include "shell/navigation.h"
#include "tray/tray.h"
#include "updates/updates.h"

namespace resources {
extern const std::string_view shell_init_js;
}

namespace shell {
namespace {


}  // namespace

StartPage start_page(const manifest::WindowEntry& entry, const char* velsor_url) {
  StartPage page{entry.url, core::origin_of(entry.url)};
  if (velsor_url && core::valid_utf8(velsor_url)) {
    if (auto url = core::parse_url(velsor_url)) {
      page.url = velsor_url;
      page.start_origin = core::origin_of(*url);  // none for an opaque origin
    }
  }
  return page;
}

std::string init_script(const std::string& version, bool locked) {
  std::string s = "window.__VELSOR_SHELL__={os:\"macos\",version:\"" + version +
                  "\",customTitlebar:false,locked:" + (locked ? "true" : "false") + "};\n";
  s += resources::shell_init_js;
  return s;
}

std::expected<void, std::string> create_window(core::App& app) {
  const auto& m = manifest::of(app);
  const manifest::WindowEntry* entry = m.window(mainwindow::MAIN_LABEL);
  if (!entry) return std::unexpected("no main window in " + std::string(manifest::CONFIG_FILE_NAME));
  StartPage page = start_page(*entry, std::getenv("VELSOR_URL"));

  platform::WindowSpec spec;
  spec.label = entry->label;
  spec.title = entry->title;
  spec.url = page.url;
  spec.width = entry->width;
  spec.height = entry->height;
  spec.min_width = entry->min_width;
  spec.min_height = entry->min_height;
  spec.visible = entry->visible;
  spec.drag_drop = entry->drag_drop_enabled;
  spec.init_script = init_script(m.identity.version, applock::is_locked(app));
  spec.allow_navigation = [&app, origin = page.start_origin](const std::string& url) {
    return allow_navigation(app, url, origin);
  };
  spec.on_page_load = [&app](platform::PageLoad load) {
    auto* bridge = app.state<bridge::Bridge>();
    if (!bridge) core::internal_error("state Bridge is not managed");
    switch (load) {
      case platform::PageLoad::started: return bridge::page_load_started(*bridge);
      case platform::PageLoad::finished: return bridge::page_load_finished(*bridge);
      case platform::PageLoad::abandoned: return bridge::page_load_abandoned(app, *bridge);
      case platform::PageLoad::gone: return bridge::page_gone(*bridge);
    }
  };
  spec.covered = applock::is_locked(app);
  spec.on_unlock = [&app] {
    auto spawned = app.lock_tasks().spawn([&app] { applock::unlock_from_cover(app); });
    if (!spawned) {
      // The try failed before it began: the cover stays and says why, as for a failed prompt.
      std::fprintf(stderr, "unlock: %s\n", spawned.error().c_str());
      mainwindow::cover(app, applock::is_locked(app), spawned.error());
    }
  };
  auto window = app.fw().create_window(std::move(spec));
  if (!window) return std::unexpected(window.error());
  return {};
}

std::expected<void, std::string> on_setup(core::App& app) {
  // What writes of an earlier process left in the configuration folder when it ended before
  // their rename; a writer of another process still at work keeps its file.
  if (auto dir = app.fw().paths().config_dir()) core::remove_abandoned_temporaries(*dir);

  // 1. The lock state: the application starts locked when the lock is on.
  app.manage<applock::LockState>("applock::LockState", applock::load(applock::path(app)),
                                 app.clock().now());

  // 2. The status-bar item; start-up goes on without it (the failure is said by tray::setup,
  // which also hears of one that comes only when the item is shown).
  (void)tray::setup(app, [&app](const std::string& id) { menu::on_tray_menu(app, id); });

  // 3. "Record Meeting…" only where a meeting can be recorded. Asking the sound server can
  // take seconds, so it is asked on the task pool; the entry stays off until it answers, and
  // for good when no thread can start to ask. The sound library it loads and its connection
  // would compete with the window's first frame, so the question waits for the window to be
  // on screen.
  app.fw().when_on_screen([&app] {
    if (auto asked = app.tasks().spawn(
            [&app] { tray::set_record_enabled(app, menu::handoff::capture_supported(app)); });
        !asked)
      std::fprintf(stderr, "Record Meeting stays off: %s\n", asked.error().c_str());
  });

  // 4. The main window, with the page script, the navigation rule and the page-load hook.
  if (auto r = create_window(app); !r) return r;

  // 5. The plain banners' action type "velsor.mail" and their listener.
  mailbanner::register_plain_actions(app);

  // 6. The rich banners: their delegate and categories, then they are ready.
  mailbanner::install(app);

  // 7. The menu bar, and 8. its handler.
  const auto& m = manifest::of(app);
  if (auto r = app.fw().install_menu_bar(menu::menu_bar(m.identity.version, http::service_origin()));
      !r)
    return r;
  app.fw().on_menu_event([&app](const std::string& id) { menu::on_menu(app, id); });

  // 9. Deep links: later ones as they come, then those this process was started with.
  app.fw().subscribe_deep_links([&app](std::string url) { auth::handle_url(app, url); });
  for (const auto& url : app.fw().launch_urls()) auth::handle_url(app, url);

  // 10. Updates: the state, then the update thread.
  updates::register_state(app);
  updates::start(app);

  // 11. The New Message hot key from desktop.json, and 12. its registration.
  menu::register_new_message_hotkey(app);

  // 13. Background polling must not be throttled while the window is closed.
  app.fw().activity().begin(KEEP_ALIVE_OPTIONS, KEEP_ALIVE_REASON);

  // 14. Other programs' hand-over of text and files to a new message.
  services::register_provider(app);

  // 15. The mail poller.
  poll::start(app);

  // 16. "Lock Now" is enabled exactly while the lock is on.
  if (auto* lock = app.state<applock::LockState>()) tray::set_lock_enabled(app, lock->config().second);

  // 17. The app lock's idle timer.
  applock::start(app);

  return {};
}

}  // namespace shell

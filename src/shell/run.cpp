/*
 * Builds the application and runs it. run_with creates the App handle, registers the framework's
 * plugins and handlers, and puts each module's state under management. It then builds the manifest
 * on a thread with a large stack, configures and builds the framework from it, and keeps the
 * updater service. Finally it hands control to the framework's run loop. The App is allocated and
 * never freed, because handlers and detached threads hold its raw pointer.
 */
#include "shell/run.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "auth/auth.h"
#include "bridge/bridge.h"
#include "capture/state.h"
#include "http/http.h"
#include "core/app.h"
#include "core/thread.h"
#include "mailbanner/plain.h"
#include "mainwindow/main_window.h"
#include "manifest/manifest.h"
#include "menu/menu.h"
#include "poll/state.h"
#include "services/services.h"
#include "shell/commands.h"
#include "shell/events.h"
#include "shell/setup.h"
#include "updater/service.h"

namespace shell {
namespace {

// 8 MiB, the stack size the manifest thread is created with.
constexpr std::size_t MANIFEST_STACK = 8 * 1024 * 1024;

struct ManifestJob {
  std::shared_ptr<const manifest::AppManifest> result;
};

// Runs on the manifest thread. result is set only when the build completes; otherwise it stays
// null and run_with returns 101.
void* build_manifest(void* arg) {
  auto* job = static_cast<ManifestJob*>(arg);
  core::set_thread_name("manifest");
  core::run_guarded([job] {
    job->result = std::make_shared<const manifest::AppManifest>(manifest::build());
  });
  return nullptr;
}

// The manifest is built on a thread of its own with a large stack, as the framework's
// generated context expects.
std::shared_ptr<const manifest::AppManifest> manifest_context() {
  // job stays on this stack, and the join below keeps it valid for the whole of the thread's run.
  ManifestJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, MANIFEST_STACK);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_manifest, &job);
  pthread_attr_destroy(&attr);
  // Without this thread there is no manifest, so the failure is an internal error and not a
  // fallback.
  if (rc != 0) core::internal_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return job.result;
}

// The application handles live until the process ends: detached threads hold them.
std::vector<core::App*>& apps() {
  // Allocated with new and never freed, so the list and the handles are not destroyed when the
  // process exits.
  static auto* list = new std::vector<core::App*>();
  return *list;
}

}  // namespace

int run_with(platform::Framework& fw, core::App** app_out) {
  auto* app = new core::App(fw);
  apps().push_back(app);
  if (app_out) *app_out = app;

  // A second launch only shows the main window; both values passed to the callback are ignored.
  fw.add_single_instance([app](std::vector<std::string>, std::string) { mainwindow::show_main(*app); });
  fw.add_deep_links({"velsorinbox", "mailto"});
  fw.add_url_opener();
  fw.add_notifications();
  fw.add_window_state({.size = true, .position = true, .maximized = true, .fullscreen = true});
  // The New Message hot key is registered by the setup step once the menus exist.
  fw.add_hotkeys([app](std::string shortcut, bool pressed) {
    menu::on_hotkey(*app, shortcut, pressed);
  });
  // Its feed and key come from the manifest, handed over at build.
  fw.add_updater({});

  // The states are managed before the framework is built and run, so commands and handlers find
  // them from the start; PollState is also given mailbanner::show.
  app->manage<auth::AuthState>("AuthState");
  app->manage<bridge::Bridge>("Bridge");
  app->manage<menu::Zoom>("Zoom");
  app->manage<poll::PollState>("poll::PollState", mailbanner::show);
  app->manage<capture::CaptureState>("capture::CaptureState");
  app->manage<services::Pending>("services::Pending");

  fw.on_command([app](platform::Invocation& inv) { return on_command(*app, inv); });
  fw.on_window_event([app](platform::Window& w, platform::WindowEvent& e) {
    on_window_event(*app, w, e);
  });
  fw.on_setup([app] { return on_setup(*app); });

  // The manifest is built after the handlers are registered and before fw.build, which takes its
  // identity, grants and assets.
  auto context = manifest_context();
  if (!context) {
    std::fputs("the generated context failed during its creation\n", stderr);
    // 101 is the process exit code when the manifest thread produced no manifest.
    return 101;
  }
  manifest::attach(*app, context);

  platform::AppConfig config;
  config.app_id = context->identity.bundle_identifier;
  config.name = context->identity.product_name;
  config.version = context->identity.version;
  // The lambda holds the manifest by shared pointer, keeping it alive for as long as the framework
  // keeps the grant check.
  config.grant = [context](std::string_view cmd, std::string_view label, std::string_view url) {
    return context->grants.allows(cmd, label, url);
  };
  config.asset = [](std::string_view path) { return manifest::asset(path); };
  config.asset_scheme = std::string(manifest::ASSET_SCHEME);
  config.asset_host = std::string(manifest::ASSET_HOST);
  config.offline_page = std::string(manifest::OFFLINE_PAGE);
  const auto& icon = manifest::default_icon();
  config.default_icon.assign(icon.begin(), icon.end());
  config.covered = [context](std::string_view label) {
    auto pages = context->grants.covered(label);
    return platform::CoveredPages{pages.local, std::move(pages.remote)};
  };
  // The framework's updater gets the same endpoints, key and signing rule as the updater::Service
  // kept below.
  config.updater = {context->updater.endpoints, context->updater.pubkey,
                    context->updater.require_signed_version};
  if (auto built = fw.build(std::move(config)); !built)
    core::internal_error("error while building Velsor Inbox: " + built.error());
  // The updater service that the update checks drive, with the manifest's settings.
  app->keep<platform::Updater>(std::make_shared<updater::Service>(
      updater::Settings{context->updater.endpoints, context->updater.pubkey,
                        context->updater.require_signed_version},
      http::user_agent(), [&fw]() -> platform::HttpTransport& { return fw.http(); },
      fw.installer()));

  // Blocks until the framework's loop ends, passing each run event to on_run_event; its return
  // value becomes run_with's result.
  return fw.run([app](platform::RunEvent& e) { on_run_event(*app, e); });
}


}  // namespace shell

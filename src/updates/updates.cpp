#include "updates/updates.h"

#include <cstdio>

#include "core/thread.h"
#include "json/strict.h"
#include "mailbanner/plain.h"
#include "manifest/manifest.h"
#include "platform/clock.h"
#include "platform/task_pool.h"

namespace updates {
namespace {

constexpr const char* COULDNT_UPDATE = "Couldn't update";
constexpr const char* RETRY_BODY = "Open Velsor Inbox and choose Check for Updates\u2026 to retry.";
constexpr const char* CONNECTION_BODY = "Check your connection and try again.";

Found& found(core::App& app) {
  auto* f = app.state<Found>();
  if (!f) core::internal_error("state updates::Found is not managed");
  return *f;
}

platform::Updater& service(core::App& app) {
  auto* s = app.state<platform::Updater>();
  if (!s) core::internal_error("the updater service is not registered");
  return *s;
}

const std::string& current_version(core::App& app) { return manifest::of(app).identity.version; }

void line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

std::string installed_body(const std::string& v) {
  return "Velsor Inbox " + v + " is ready. Restart when convenient.";
}

bool in_flight(const std::shared_future<Result>& f) {
  return f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Who asks for an install: the update thread, a manual request or the page's command. Each
// failed install posts one "Couldn't update": a manual request's when one takes part, else
// the update thread's; the page's command posts none.
enum class Who { thread, user, page };

// What a task that wants to install holds after looking at the state.
struct Claim {
  // The record to install, with the promise of its outcome that others may wait for.
  std::optional<platform::UpdateRecord> record;
  std::shared_ptr<std::promise<Result>> promise;
  // The install this task runs (with `record`) or whose outcome is this task's (without).
  std::shared_ptr<Install> install;
  // Once the install has failed: whether this task posts its "Couldn't update".
  bool banner = false;
};

// Takes the stored record out, or finds the install that answers for `version`. The install
// is registered before `update`'s lock is let go, so a task that then finds the field empty
// always finds the install that took it.
Claim claim(Found& f, std::optional<std::string_view> version, Who who) {
  return f.update.with_locked([&](std::optional<platform::UpdateRecord>& update) {
    Claim c;
    f.installs.with_locked([&](std::map<std::string, std::shared_ptr<Install>>& installs) {
      if (update) {
        auto it = installs.find(update->version);
        if (it != installs.end() && in_flight(it->second->outcome)) {
          // The same package is being installed already: its outcome is ours.
          c.install = it->second;
        } else {
          c.promise = std::make_shared<std::promise<Result>>();
          c.install = std::make_shared<Install>();
          c.install->outcome = c.promise->get_future().share();
          installs[update->version] = c.install;
          c.record = std::move(*update);
        }
        update.reset();
      } else if (version) {
        auto it = installs.find(std::string(*version));
        if (it != installs.end()) c.install = it->second;
      }
      if (c.install) c.install->user_waits |= who == Who::user;
    });
    return c;
  });
}

// Whether `who` posts the banner of the failed install: the first task of the one kind whose
// banner it is. Called under `installs`' lock once the outcome is set; a manual request joins
// an install only before that, under the same lock, so `user_waits` no longer changes.
bool take_banner(Install& install, Who who) {
  if (who == Who::page || install.told || install.user_waits != (who == Who::user)) return false;
  install.told = true;
  return true;
}

// Runs the install of a claimed record; whoever waits for it gets the same outcome. The
// outcome is set under the lock that joining takes, and the runner takes the banner of a
// failure there if it is its own, so who posts it never depends on which task wakes first.
Result install(core::App& app, Claim& c, Who who) {
  Found& f = found(app);
  auto publish = [&](const Result& r) {
    f.installs.with_locked([&](std::map<std::string, std::shared_ptr<Install>>&) {
      c.promise->set_value(r);
      c.banner = !r && take_banner(*c.install, who);
    });
  };
  Result r = std::unexpected(std::string("the update could not be installed"));
  try {
    r = service(app).download_and_install(*c.record);
  } catch (...) {
    publish(r);
    throw;
  }
  publish(r);
  return r;
}

// The outcome of the install that another task runs.
Result await_install(Found& f, Claim& c, Who who) {
  Result r = c.install->outcome.get();
  if (!r)
    c.banner = f.installs.with_locked(
        [&](std::map<std::string, std::shared_ptr<Install>>&) { return take_banner(*c.install, who); });
  return r;
}

// background_install, leaving in `c` the install it ran or waited for.
Result install_stored(core::App& app, std::optional<std::string_view> version, Claim& c, Who who) {
  Found& f = found(app);
  c = claim(f, version, who);
  if (!c.record) {
    if (c.install) return await_install(f, c, who);
    if (!version) return {};
    // Nobody installs the version asked for: it is done only if it is the one installed.
    bool done = f.installed.with_locked(
        [&](const std::optional<std::string>& v) { return v && *v == *version; });
    if (done) return {};
    c.banner = true;
    return std::unexpected("the update to " + std::string(*version) + " is no longer offered");
  }
  std::string v = c.record->version;
  if (auto r = install(app, c, who); !r) return r;
  f.installed.with_locked([&](std::optional<std::string>& i) { i = v; });
  mailbanner::notify_user(app, "Update installed", installed_body(v));
  return {};
}

}  // namespace

std::string WebCheckResult::to_json() const {
  nlohmann::ordered_json j;
  j["current_version"] = current_version;
  j["status"] = status;
  j["update_version"] = update_version ? nlohmann::ordered_json(*update_version) : nullptr;
  return json::dump(j);
}

Found& register_state(core::App& app) { return app.manage<Found>("updates::Found"); }

void start(core::App& app) {
  core::spawn("", [&app] {
    platform::Clock& clock = app.clock();
    clock.sleep_for(FIRST_WAIT);
    for (;;) {
      core::run_guarded([&app] {
        if (auto r = cycle(app); !r) {
          line("update check: " + r.error().text);
          if (r.error().banner) mailbanner::notify_user(app, COULDNT_UPDATE, RETRY_BODY);
        }
      });
      // From the end of one cycle to the start of the next.
      clock.sleep_for(CHECK_INTERVAL);
    }
  });
}

std::expected<std::optional<std::string>, std::string> check(core::App& app, bool announce) {
  Found& f = found(app);
  bool installed = f.installed.with_locked([&](const std::optional<std::string>& v) {
    if (!v) return false;
    if (announce) mailbanner::notify_user(app, "Update installed", installed_body(*v));
    return true;
  });
  if (installed) return std::nullopt;

  const std::string& current = current_version(app);
  auto offered = service(app).check(current);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) {
    line("update check: " + current + " is the latest");
    if (announce)
      mailbanner::notify_user(app, "You're up to date",
                              "Velsor Inbox " + current + " is the latest version.");
    return std::nullopt;
  }
  std::string n = (*offered)->version;
  line("update check: " + n + " is available (this is " + current + ")");
  f.update.with_locked([&](std::optional<platform::UpdateRecord>& u) { u = std::move(**offered); });
  f.announced.with_locked([&](std::optional<std::string>& a) {
    if (a && *a == n) return;
    a = n;
    mailbanner::notify_user(app, "Update available",
                            "Velsor Inbox " + n + " is ready. " +
                                "It will install in the background. Restart Velsor Inbox when convenient.");
  });
  return n;
}

Result background_install(core::App& app, std::optional<std::string_view> version) {
  Claim c;
  return install_stored(app, version, c, Who::page);
}

std::expected<void, CycleFailure> cycle(core::App& app) {
  auto found_version = check(app, false);
  if (!found_version) return std::unexpected(CycleFailure{found_version.error()});
  if (!*found_version) return {};
  Claim c;
  if (auto r = install_stored(app, **found_version, c, Who::thread); !r)
    return std::unexpected(CycleFailure{r.error(), c.banner});
  return {};
}

void on_user_request(core::App& app) {
  // A check that cannot begin fails as a check that finds no connection does.
  if (auto spawned = app.tasks().spawn([&app] { manual_update(app); }); !spawned) {
    line("update: " + spawned.error());
    mailbanner::notify_user(app, COULDNT_UPDATE, CONNECTION_BODY);
  }
}

void manual_update(core::App& app) {
  Found& f = found(app);
  auto fail = [&app](const std::string& e) {
    line("update: " + e);
    mailbanner::notify_user(app, COULDNT_UPDATE, CONNECTION_BODY);
  };
  auto restart = [&] {
    if (auto r = service(app).restart(); !r) fail(r.error());
  };

  if (f.installed.snapshot()) return restart();

  bool stored = f.update.with_locked([](const std::optional<platform::UpdateRecord>& u) { return u.has_value(); });
  if (!stored) {
    if (auto r = check(app, true); !r) return fail(r.error());
  }

  Claim c = claim(f, std::nullopt, Who::user);
  if (!c.install) return;
  // An install fails with one banner, however many tasks it answers.
  auto failed_install = [&](const std::string& e) {
    if (c.banner) return fail(e);
    line("update: " + e);
  };
  if (!c.record) {
    // The same package is being installed by another task: restart once it is in place.
    if (auto r = await_install(f, c, Who::user); !r) return failed_install(r.error());
    return restart();
  }
  mailbanner::notify_user(app, "Updating Velsor Inbox", "Downloading " + c.record->version + "\u2026");
  if (auto r = install(app, c, Who::user); !r) return failed_install(r.error());
  restart();
}

std::expected<WebCheckResult, std::string> check_for_web(core::App& app) {
  WebCheckResult result{current_version(app), "up_to_date", std::nullopt};
  auto found_version = check(app, false);
  if (!found_version) return std::unexpected(found_version.error());
  if (*found_version) {
    if (auto r = background_install(app, **found_version); !r) return std::unexpected(r.error());
    result.status = "update_installed";
    result.update_version = **found_version;
    return result;
  }
  if (auto v = found(app).installed.snapshot()) {
    result.status = "update_installed";
    result.update_version = *v;
  }
  return result;
}

}  // namespace updates

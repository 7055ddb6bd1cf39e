#include "bridge/bridge.h"

#include "core/url.h"
#include "json/strict.h"
#include "mainwindow/main_window.h"
#include "manifest/manifest.h"

namespace bridge {

std::string dispatch_script(const nlohmann::json& event) {
  // The event is a JSON object, which is a valid script expression as it stands.
  return "window.dispatchEvent(new CustomEvent('velsor:native',{detail:" + json::dump(event) +
         "}))";
}

namespace {

bool of_origin(std::string_view url, const std::string& origin) {
  if (origin.empty()) return true;
  auto o = core::origin_of(url);
  return o && o->serialize() == origin;
}

void queue_or_send(core::App& app, nlohmann::json event, std::string origin) {
  auto* bridge = app.state<Bridge>();
  if (!bridge) return;
  bool now = bridge->channel.with_locked([&](Channel& c) {
    if (c.ready) return true;
    if (c.events.size() < MAX_QUEUED) {
      c.events.push_back(std::move(event));
      c.only_for.push_back(std::move(origin));
    }
    return false;
  });
  if (now) dispatch(app, event, origin);
}

}  // namespace

void dispatch(core::App& app, const nlohmann::json& event, const std::string& origin) {
  auto window = app.fw().window(mainwindow::MAIN_LABEL);
  if (!window) return;
  // Only a page that a grant covers hears the application; the guard is checked again on
  // the event loop, against the page that is there when the script would run.
  const manifest::AppManifest& m = manifest::of(app);
  window->web_view().evaluate(dispatch_script(event), [&m, origin](std::string_view url) {
    return m.grants.covers(mainwindow::MAIN_LABEL, url) && of_origin(url, origin);
  });
}

void emit(core::App& app, nlohmann::json event) { queue_or_send(app, std::move(event), {}); }

void emit_to(core::App& app, nlohmann::json event, std::string origin) {
  queue_or_send(app, std::move(event), std::move(origin));
}

nlohmann::json take_ready(Bridge& bridge, std::string_view page_url) {
  return bridge.channel.with_locked([page_url](Channel& c) {
    c.ready = true;
    c.only_for.resize(c.events.size());
    nlohmann::json out = nlohmann::json::array();
    std::deque<nlohmann::json> kept;
    std::deque<std::string> kept_for;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      if (of_origin(page_url, c.only_for[i])) {
        out.push_back(std::move(c.events[i]));
      } else {
        kept.push_back(std::move(c.events[i]));
        kept_for.push_back(std::move(c.only_for[i]));
      }
    }
    c.events.swap(kept);
    c.only_for.swap(kept_for);
    return out;
  });
}

void page_load_started(Bridge& bridge) {
  bridge.channel.with_locked([](Channel& c) {
    if (!c.loading) c.ready_before_load = c.ready;
    c.loading = true;
    c.ready = false;
  });
}

void page_load_finished(Bridge& bridge) {
  bridge.channel.with_locked([](Channel& c) {
    c.loading = false;
    c.ready_before_load = false;
  });
}

void page_load_abandoned(core::App& app, Bridge& bridge) {
  std::deque<nlohmann::json> late;
  std::deque<std::string> late_for;
  bridge.channel.with_locked([&](Channel& c) {
    if (!c.loading) return;
    c.loading = false;
    if (!c.ready_before_load || c.ready) return;
    c.ready = true;
    late.swap(c.events);
    late_for.swap(c.only_for);
  });
  late_for.resize(late.size());
  for (std::size_t i = 0; i < late.size(); ++i) dispatch(app, late[i], late_for[i]);
}

}  // namespace bridge

#include "bridge/bridge.h"

#include "json/strict.h"
#include "mainwindow/main_window.h"
#include "manifest/manifest.h"

namespace bridge {

std::string dispatch_script(const nlohmann::json& event) {
  // The event is a JSON object, which is a valid script expression as it stands.
  return "window.dispatchEvent(new CustomEvent('velsor:native',{detail:" + json::dump(event) +
         "}))";
}

void dispatch(core::App& app, const nlohmann::json& event) {
  auto window = app.fw().window(mainwindow::MAIN_LABEL);
  if (!window) return;
  // Only a page that a grant covers hears the application; the guard is checked again on
  // the event loop, against the page that is there when the script would run.
  const manifest::AppManifest& m = manifest::of(app);
  window->web_view().evaluate(dispatch_script(event), [&m](std::string_view url) {
    return m.grants.covers(mainwindow::MAIN_LABEL, url);
  });
}

void emit(core::App& app, nlohmann::json event) {
  auto* bridge = app.state<Bridge>();
  if (!bridge) return;
  bool now = bridge->channel.with_locked([&](Channel& c) {
    if (c.ready) return true;
    if (c.events.size() < MAX_QUEUED) c.events.push_back(std::move(event));
    return false;
  });
  if (now) dispatch(app, event);
}

nlohmann::json take_ready(Bridge& bridge) {
  return bridge.channel.with_locked([](Channel& c) {
    c.ready = true;
    nlohmann::json out = nlohmann::json::array();
    for (auto& e : c.events) out.push_back(std::move(e));
    c.events.clear();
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
  bridge.channel.with_locked([&](Channel& c) {
    if (!c.loading) return;
    c.loading = false;
    if (!c.ready_before_load || c.ready) return;
    c.ready = true;
    late.swap(c.events);
  });
  for (const auto& event : late) dispatch(app, event);
}

}  // namespace bridge

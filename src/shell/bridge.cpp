#include "shell/bridge.h"

#include "json/strict.h"
#include "manifest/manifest.h"
#include "shell/window_life.h"

namespace shell {

std::string dispatch_script(const nlohmann::json& event) {
  // The event is a JSON object, which is a valid script expression as it stands.
  return "window.dispatchEvent(new CustomEvent('velsor:native',{detail:" + json::dump(event) +
         "}))";
}

void dispatch(core::App& app, const nlohmann::json& event) {
  auto window = app.fw().window(MAIN_LABEL);
  if (!window) return;
  // Only a page that a grant covers hears the application; the guard is checked again on
  // the event loop, against the page that is there when the script would run.
  const manifest::AppManifest& m = manifest::of(app);
  window->web_view().evaluate(dispatch_script(event), [&m](std::string_view url) {
    return m.grants.covers(MAIN_LABEL, url);
  });
}

void emit(core::App& app, nlohmann::json event) {
  auto* bridge = app.state<Bridge>();
  if (!bridge) return;
  std::unique_lock ready(bridge->ready.mutex);
  if (bridge->ready.value) {
    ready.unlock();
    dispatch(app, event);
    return;
  }
  std::lock_guard queue(bridge->queue.mutex);
  if (bridge->queue.events.size() < MAX_QUEUED) bridge->queue.events.push_back(std::move(event));
}

nlohmann::json take_ready(Bridge& bridge) {
  std::lock_guard ready(bridge.ready.mutex);
  bridge.ready.value = true;
  std::lock_guard queue(bridge.queue.mutex);
  nlohmann::json out = nlohmann::json::array();
  for (auto& e : bridge.queue.events) out.push_back(std::move(e));
  bridge.queue.events.clear();
  return out;
}

void page_load_started(Bridge& bridge) {
  std::lock_guard ready(bridge.ready.mutex);
  bridge.ready.value = false;
}

}  // namespace shell

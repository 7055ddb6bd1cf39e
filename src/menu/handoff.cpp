/*
 * Each operation first looks for a StandIn registered as managed state and uses its function when
 * that one is set; otherwise it calls the capture or updates module. A StandIn with only some
 * functions set still sends the rest to the modules.
 */
#include "menu/handoff.h"

#include "capture/commands.h"
#include "updates/updates.h"

namespace menu::handoff {

bool capture_is_active(core::App& app) {
  if (auto* s = app.state<StandIn>(); s && s->capture_is_active) return s->capture_is_active();
  return capture::is_active(app);
}

void capture_stop_in_background(core::App& app) {
  if (auto* s = app.state<StandIn>(); s && s->capture_stop_in_background)
    return s->capture_stop_in_background();
  capture::stop_in_background(app, nullptr);
}

bool capture_supported(core::App& app) {
  if (auto* s = app.state<StandIn>(); s && s->capture_supported) return s->capture_supported();
  return capture::support(app).supported;
}

void updates_on_user_request(core::App& app) {
  if (auto* s = app.state<StandIn>(); s && s->updates_on_user_request)
    return s->updates_on_user_request();
  updates::on_user_request(app);
}

}  // namespace menu::handoff

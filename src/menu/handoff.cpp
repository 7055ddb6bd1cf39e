#include "menu/handoff.h"

#include "updates/updates.h"

namespace menu::handoff {

bool capture_is_active(core::App& app) {
  auto* s = app.state<StandIn>();
  return s && s->capture_is_active && s->capture_is_active();
}

void capture_stop_in_background(core::App& app) {
  if (auto* s = app.state<StandIn>(); s && s->capture_stop_in_background)
    s->capture_stop_in_background();
}

bool capture_supported(core::App& app) {
  auto* s = app.state<StandIn>();
  return s && s->capture_supported && s->capture_supported();
}

void updates_on_user_request(core::App& app) {
  if (auto* s = app.state<StandIn>(); s && s->updates_on_user_request)
    return s->updates_on_user_request();
  updates::on_user_request(app);
}

}  // namespace menu::handoff

#include "bridge/bridge.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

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

using Queued = std::vector<std::pair<nlohmann::json, std::string>>;

std::string origin_text(std::string_view url) {
  auto o = core::origin_of(url);
  return o ? o->serialize() : std::string();
}

// May a page of `page_origin` have an event meant for `only_for` (empty: for any page)?
bool may_have(const std::string& page_origin, const std::string& only_for) {
  return only_for.empty() || only_for == page_origin;
}

// Takes the queued events that the ready page may have, oldest first; the rest stay queued.
Queued take_for_ready_page(Channel& c) {
  Queued out;
  std::deque<nlohmann::json> kept;
  std::deque<std::string> kept_for;
  for (std::size_t i = 0; i < c.events.size(); ++i) {
    if (may_have(c.ready_origin, c.only_for[i])) {
      out.emplace_back(std::move(c.events[i]), std::move(c.only_for[i]));
    } else {
      kept.push_back(std::move(c.events[i]));
      kept_for.push_back(std::move(c.only_for[i]));
    }
  }
  c.events.swap(kept);
  c.only_for.swap(kept_for);
  return out;
}

void queue_or_send(core::App& app, nlohmann::json event, std::string origin) {
  auto* bridge = app.state<Bridge>();
  if (!bridge) return;
  enum class Outcome { sent, queued, dropped };
  // When dropped: how many events for single origins wait, and how many of them for this one.
  std::size_t for_one_origin = 0, for_its_page = 0;
  Outcome outcome = bridge->channel.with_locked([&](Channel& c) {
    if (c.ready && may_have(c.ready_origin, origin)) return Outcome::sent;
    bool for_one = !origin.empty();
    auto waiting = std::ranges::count_if(
        c.only_for, [for_one](const std::string& o) { return o.empty() != for_one; });
    if (static_cast<std::size_t>(waiting) >= (for_one ? MAX_QUEUED_FOR_ONE_ORIGIN : MAX_QUEUED)) {
      for_one_origin = static_cast<std::size_t>(waiting);
      for_its_page = static_cast<std::size_t>(std::ranges::count(c.only_for, origin));
      return Outcome::dropped;
    }
    c.events.push_back(std::move(event));
    c.only_for.push_back(std::move(origin));
    return Outcome::queued;
  });
  if (outcome == Outcome::sent) dispatch(app, event, origin);
  // An event for any page is dropped quietly when the queue is full; losing one for a single
  // origin ends a sign-in, so it is said, by its origin only: the event carries secrets. The
  // bound is shared by every origin, so the line says how many wait for this one's page and
  // how many for the others'.
  if (outcome == Outcome::dropped && !origin.empty()) {
    const std::size_t others = for_one_origin - for_its_page;
    std::string line = "dropped a page event for " + origin + ": " + std::to_string(for_its_page) +
                       " already wait for its page";
    if (others > 0) line += " and " + std::to_string(others) + " for other origins' pages";
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

void dispatch(core::App& app, const nlohmann::json& event, const std::string& origin) {
  auto window = app.fw().window(mainwindow::MAIN_LABEL);
  if (!window) return;
  // Only a page that a grant covers hears the application; the guard is checked again on
  // the event loop, against the page that is there when the script would run.
  const manifest::AppManifest& m = manifest::of(app);
  window->web_view().evaluate(dispatch_script(event), [&m, origin](std::string_view url) {
    return m.grants.covers(mainwindow::MAIN_LABEL, url) && may_have(origin_text(url), origin);
  });
}

void emit(core::App& app, nlohmann::json event) { queue_or_send(app, std::move(event), {}); }

void emit_to(core::App& app, nlohmann::json event, std::string origin) {
  queue_or_send(app, std::move(event), std::move(origin));
}

nlohmann::json take_ready(Bridge& bridge, std::string_view page_url) {
  Queued taken = bridge.channel.with_locked([page_url](Channel& c) {
    c.ready = true;
    c.ready_origin = origin_text(page_url);
    return take_for_ready_page(c);
  });
  nlohmann::json out = nlohmann::json::array();
  for (auto& [event, only_for] : taken) out.push_back(std::move(event));
  return out;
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
  Queued late = bridge.channel.with_locked([](Channel& c) {
    if (!c.loading) return Queued();
    c.loading = false;
    if (!c.ready_before_load || c.ready) return Queued();
    // The page that stayed keeps the origin it had when it called native_ready.
    c.ready = true;
    return take_for_ready_page(c);
  });
  for (const auto& [event, only_for] : late) dispatch(app, event, only_for);
}

void page_gone(Bridge& bridge) {
  bridge.channel.with_locked([](Channel& c) {
    c.ready = false;
    c.ready_origin.clear();
    // A load that was under way went with the process; one that ends later without
    // replacing the page has no page to give its readiness back to.
    c.loading = false;
    c.ready_before_load = false;
  });
}

}  // namespace bridge

#pragma once
// The native-to-page direction: events reach the page as the DOM event "velsor:native".
#include <deque>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/locked.h"

namespace bridge {

inline constexpr std::size_t MAX_QUEUED = 20;
// Events for one origin are counted apart, so that a queue full of events for any page never
// crowds out the one a sign-in is waiting for.
inline constexpr std::size_t MAX_QUEUED_FOR_ONE_ORIGIN = MAX_QUEUED;

// Whether the page has asked for its events, and the events kept until it does: one value
// under one lock, so that an event is either queued for the next native_ready or sent.
struct Channel {
  bool ready = false;
  // The origin of the page that called native_ready (empty when it has none); while `ready`,
  // the page shown.
  std::string ready_origin;
  std::deque<nlohmann::json> events;
  // Beside each queued event: the one origin whose page may have it, or empty for any page.
  std::deque<std::string> only_for;
  // A main-frame load is under way; whether the page it may replace was ready.
  bool loading = false;
  bool ready_before_load = false;
};

struct Bridge {
  core::Locked<Channel> channel;
};

// Queues `event` until the page has called native_ready (at most 20; later ones dropped),
// or dispatches it at once when the page is ready. Any thread.
void emit(core::App& app, nlohmann::json event);
// As emit, for an event that only the page of `origin` ("https://host[:port]") may have. It
// goes at once only to a ready page of that origin; otherwise it waits, however many events
// for any page are queued, until a page of that origin calls native_ready (at most 20 such
// events wait, of every origin together; a later one is dropped with a line on stderr that
// counts those waiting for its origin's page).
void emit_to(core::App& app, nlohmann::json event, std::string origin);
// Fires `event` in the main web view now, ready or not; only into a page a grant covers
// (and, when `origin` is not empty, only into a page of that origin).
void dispatch(core::App& app, const nlohmann::json& event, const std::string& origin = {});
// native_ready from the page at `page_url`: marks the page ready and answers the queued
// events that page may have, oldest first.
nlohmann::json take_ready(Bridge& bridge, std::string_view page_url = {});
// The start of a page load: not ready until the new page calls native_ready.
void page_load_started(Bridge& bridge);
// The load replaced the page: the readiness is the new page's from now on.
void page_load_finished(Bridge& bridge);
// The load ended without replacing the page: the page that stayed is as ready as it was, and
// when it was, it gets what was queued meanwhile that it may have.
void page_load_abandoned(core::App& app, Bridge& bridge);
// The page's web process ended: there is no page, and none is ready until a new one calls
// native_ready; what was queued waits for it, and so does everything emitted meanwhile.
void page_gone(Bridge& bridge);
// The script that fires `event` in the page.
std::string dispatch_script(const nlohmann::json& event);

}  // namespace bridge

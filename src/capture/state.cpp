/*
 * Turns the capture records into JSON text and reads the start command's request. Each to_json
 * joins its keys by hand in a fixed order, so the order is part of the output. It uses the two
 * helpers below for optional text and booleans, and json_float for the level. read_start_request
 * checks the "req" argument field by field and returns the first problem as text. time_limit_ms
 * turns the request's optional minutes into milliseconds.
 */
#include "capture/state.h"

#include <charconv>
#include <cmath>

#include "json/strict.h"

namespace capture {
namespace {

std::string text_or_null(const std::optional<std::string>& text) {
  // Present text goes through json::dump, so quotes and escapes come out valid JSON; absent text
  // is the bare literal null.
  return text ? json::dump(nlohmann::json(*text)) : "null";
}

std::string boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string json_float(float value) {
  if (!std::isfinite(value)) return "0.0";
  char buf[64];
  // Fixed notation with no precision given is the shortest fixed text that reads back.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0.0";
  std::string text(buf, end);
  // Fixed notation writes whole values without a point, for example 3 as "3", so ".0" is added to
  // make "3.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string Outcome::to_json() const {
  return "{\"meetingId\":" + json::dump(nlohmann::json(meeting_id)) +
         ",\"pieces\":" + std::to_string(pieces) + ",\"saved\":" + boolean(saved) +
         ",\"message\":" + text_or_null(message) + "}";
}

namespace perms {

std::string_view to_text(Mic mic) {
  switch (mic) {
    case Mic::granted: return "granted";
    case Mic::denied: return "denied";
    case Mic::restricted: return "restricted";
    // undecided breaks out of the switch so the return below it covers this case and any value
    // outside the enum.
    case Mic::undecided: break;
  }
  return "undecided";
}

}  // namespace perms

std::string Support::to_json() const {
  return "{\"supported\":" + boolean(supported) + ",\"reason\":" + text_or_null(reason) +
         ",\"screen\":" + boolean(screen) + ",\"mic\":\"" + std::string(perms::to_text(mic)) +
         "\"}";
}

std::string Status::to_json() const {
  return "{\"phase\":" + json::dump(nlohmann::json(phase)) +
         ",\"meetingId\":" + text_or_null(meeting_id) +
         ",\"elapsedMs\":" + std::to_string(elapsed_ms) + ",\"level\":" + json_float(level) +
         ",\"sent\":" + std::to_string(sent) + ",\"queued\":" + std::to_string(queued) +
         ",\"system\":" + boolean(system) + ",\"mic\":" + boolean(mic) +
         ",\"warning\":" + text_or_null(warning) +
         ",\"outcome\":" + (outcome ? outcome->to_json() : std::string("null")) + "}";
}

std::expected<StartRequest, std::string> read_start_request(const nlohmann::json& args) {
  auto it = args.find("req");
  if (it == args.end()) return std::unexpected("missing key req");
  const nlohmann::json& req = *it;
  if (!req.is_object()) return std::unexpected("expected an object");
  StartRequest out;
  auto id = req.find("meetingId");
  if (id == req.end()) return std::unexpected("missing field `meetingId`");
  if (!id->is_string()) return std::unexpected("invalid type for `meetingId`, expected a string");
  out.meeting_id = id->get<std::string>();
  // An absent key and a null value both leave max_minutes empty; a value json::as_u64 refuses
  // fails the whole request.
  if (auto m = req.find("maxMinutes"); m != req.end() && !m->is_null()) {
    auto minutes = json::as_u64(*m);
    if (!minutes) return std::unexpected("invalid value for `maxMinutes`, expected u64");
    out.max_minutes = *minutes;
  }
  // Both flags are required booleans, checked system first, so a request missing both reports
  // `system`.
  for (auto [key, field] : {std::pair{"system", &out.system}, std::pair{"mic", &out.mic}}) {
    auto b = req.find(key);
    if (b == req.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!b->is_boolean())
      return std::unexpected(std::string("invalid type for `") + key + "`, expected a boolean");
    *field = b->get<bool>();
  }
  return out;
}

std::uint64_t time_limit_ms(std::optional<std::uint64_t> max_minutes) {
  constexpr std::uint64_t MINUTE = 60'000;
  if (!max_minutes) return 90 * MINUTE;
  // Clamping comes before the multiplication so a huge value cannot overflow: 0 gives 1 minute
  // (60000 ms), 1000 gives 600 minutes (36000000 ms), and absent gives 90 minutes (5400000 ms).
  const std::uint64_t minutes = *max_minutes == 0 ? 1 : (*max_minutes > 600 ? 600 : *max_minutes);
  return minutes * MINUTE;
}

}  // namespace capture

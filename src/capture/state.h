#pragma once
// The managed state of meeting capture and the records its commands answer with. One
// recording at most runs (`session`); the outcome of the last one that ended stays in `last`
// until the page acknowledges it or the next recording starts. The two locks are never held
// together; `session` may be held while a recording's reason or warning lock is taken, never
// the other way round.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/shared.h"
#include "core/locked.h"

namespace capture {

// The running recording.
struct Session {
  std::string meeting_id;  // 1 to 64 of A-Z a-z 0-9 - _
  std::shared_ptr<Shared> shared;
  bool system = false;  // the computer's sound output is recorded
  bool mic = false;     // the microphone is recorded
};

// How a recording ended.
struct Outcome {
  std::string meeting_id;
  std::uint32_t pieces = 0;  // accepted by the service
  bool saved = false;        // the meeting was closed on the service
  std::optional<std::string> message;

  // {"meetingId":…,"pieces":…,"saved":…,"message":…} in that order, null written out.
  std::string to_json() const;
  bool operator==(const Outcome&) const = default;
};

class CaptureState {
 public:
  core::Locked<std::optional<Session>> session;
  core::Locked<std::optional<Outcome>> last;

  // Set once the quit that waited for a recording has waited its time: the exit it then
  // asks for goes through, whether or not the recording has ended by then.
  std::atomic<bool> exit_released{false};
};

namespace perms {

enum class Mic { undecided, granted, denied, restricted };
std::string_view to_text(Mic mic);

}  // namespace perms

// Answers meeting_support and meeting_request_permission.
struct Support {
  bool supported = false;
  std::optional<std::string> reason;
  bool screen = false;
  perms::Mic mic = perms::Mic::undecided;

  // {"supported":…,"reason":…,"screen":…,"mic":…} in that order.
  std::string to_json() const;
};

// Answers meeting_capture_status.
struct Status {
  std::string phase = "idle";  // idle, recording, paused, finishing, done
  std::optional<std::string> meeting_id;
  std::uint64_t elapsed_ms = 0;
  float level = 0.0f;
  std::uint32_t sent = 0;
  std::uint32_t queued = 0;
  bool system = false;
  bool mic = false;
  std::optional<std::string> warning;
  std::optional<Outcome> outcome;  // in phase "done" only

  // The keys in the order above, nulls written out, the level as a plain decimal.
  std::string to_json() const;
};

// The argument "req" of meeting_capture_start.
struct StartRequest {
  std::string meeting_id;
  std::optional<std::uint64_t> max_minutes;  // absent and null: no limit asked for
  bool system = false;
  bool mic = false;
};

// Reads "req" from a command's arguments: the failure is the reason for the argument error.
// Duplicate keys never get this far (the command channel reads strictly).
std::expected<StartRequest, std::string> read_start_request(const nlohmann::json& args);

// A recording's time limit from "maxMinutes": 90 minutes without one, at least 1 and at most
// 600 minutes otherwise; clamped before it is multiplied.
std::uint64_t time_limit_ms(std::optional<std::uint64_t> max_minutes);

// A 32-bit float as JSON: the shortest decimal that reads back to the same float, with a
// decimal point and never an exponent (0.0, 0.25, 0.00001). Not-a-number and the infinities,
// which JSON cannot hold, are written 0.0.
std::string json_float(float value);

}  // namespace capture

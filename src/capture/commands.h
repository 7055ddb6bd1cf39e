#pragma once
// The capture commands of the page (all but the start), the permission probes, and what the
// shell uses while a recording runs: whether one is active and stopping it in the background.
// Every operation here answers at once, except stop_and_wait (up to 180 seconds) and what asks
// the sound server (support and the permission requests, up to PROBE_DEADLINE); those run on
// the task pool or a thread of their own, never on the main thread.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/shared.h"
#include "capture/state.h"
#include "core/app.h"

namespace capture {

inline constexpr std::string_view UNSUPPORTED =
    "Recording the computer's audio needs a running sound server (PulseAudio or PipeWire) with a "
    "default output and input.";
inline constexpr std::string_view UNKNOWN_PERMISSION = "Unknown permission.";
inline constexpr std::string_view NO_RECORDING = "There is no recording.";
inline constexpr std::string_view STILL_SENDING =
    "The recording is still being sent. Check Meetings in a minute.";
inline constexpr std::string_view NOT_REGISTERED = "state capture::CaptureState is not managed";

// How long a stop waits for the recording's outcome, and how often it looks.
inline constexpr std::chrono::seconds STOP_WAIT{180};
inline constexpr std::chrono::milliseconds STOP_POLL{100};
// How long the sound server may take to answer a probe.
inline constexpr std::chrono::milliseconds PROBE_DEADLINE{3'000};

// Whether recording is possible at all: on this system, a sound server that answers and has a
// default output and a default input.
bool macos_13(core::App& app);
Support support(core::App& app);

namespace perms {
// The sound server asks no permission of its clients: granted while it answers, denied when it
// refuses this client, undecided when it cannot be asked.
Mic mic_status(core::App& app);
// Nothing to prompt for: the status, read afresh.
Mic request_mic(core::App& app);
bool request_screen(core::App& app);
}  // namespace perms

// meeting_request_permission: asks for "mic" or "screen" (exactly these) and answers a fresh
// support record. Task pool.
std::expected<Support, std::string> request_permission(core::App& app, std::string_view kind);
// meeting_open_settings: the desktop's sound settings for "mic" and "screen". Main thread.
std::expected<void, std::string> open_settings(core::App& app, std::string_view kind);

// The running recording's shared record, or none. Holds the session lock only for the copy.
std::shared_ptr<Shared> session_shared(core::App& app);
// True while a recording is stored; false too when the capture state is not registered.
bool is_active(core::App& app);

void pause(core::App& app);
void resume(core::App& app);
Status status(core::App& app);
void ack(core::App& app);

// Ends the running recording with `reason` (the first reason wins) and waits for its outcome,
// at most STOP_WAIT on the application's clock. Without a recording: the stored outcome, or
// NO_RECORDING.
std::expected<Outcome, std::string> stop_and_wait(core::App& app, Reason reason);
// stop_and_wait with the shell's reason on a thread of its own, then `then` (if any).
void stop_in_background(core::App& app, std::function<void()> then);

// The run-event handler's part in an exit request with `code`: while a recording runs, a stop
// thread is started that waits for it and then asks to exit with 0. Answers whether this exit
// is to be held back: yes, unless it is `restart_code`, or the wait has already run out (the
// quit then goes ahead with what was uploaded).
bool hold_exit(core::App& app, std::optional<int> code, int restart_code);

}  // namespace capture

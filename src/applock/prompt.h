#pragma once
// The owner's confirmation for unlocking and for changing the lock: one prompt at a time in
// the whole application, closed after 300 seconds without an answer.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "applock/lock_state.h"
#include "core/app.h"
#include "platform/framework.h"
#include "platform/authenticator.h"

namespace applock {

inline constexpr std::chrono::seconds PROMPT_LIMIT{300};
inline constexpr std::string_view UNAVAILABLE_PREFIX =
    "This computer can't check who you are right now: ";

// What is known now, without waiting: the main thread's answer.
platform::AuthCapabilities capabilities(core::App& app);
// Once a look at the system under way has answered or run out of time: task pool only.
platform::AuthCapabilities settled_capabilities(core::App& app);

// True: the owner authenticated. False: cancelled, timed out, or another prompt was already
// open. An error: a text fit to show the user. Blocks until the prompt ends: task pool only.
std::expected<bool, std::string> ask(core::App& app, LockState& state, std::string_view reason);

}  // namespace applock

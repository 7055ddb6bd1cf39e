/*
 * Runs the owner's confirmation through the framework's authenticator for the app lock; the two
 * capability calls pass straight through. ask claims the prompting flag in the shared lock fields,
 * then shows the prompt without holding that lock, and a scope guard clears the flag when it ends.
 * The prompt's outcome becomes true, false or a text to show the user.
 */
#include "applock/prompt.h"

#include <exception>

namespace applock {

platform::AuthCapabilities capabilities(core::App& app) {
  return app.fw().authenticator().capabilities();
}

platform::AuthCapabilities settled_capabilities(core::App& app) {
  return app.fw().authenticator().settled_capabilities();
}

std::expected<bool, std::string> ask(core::App& app, LockState& state, std::string_view reason) {
  // Test and set in one hold of the lock, so two callers can never both find the flag clear; the
  // second gets false, as a cancellation would.
  bool taken = state.fields.with_locked([](LockFields& f) {
    if (f.prompting) return false;
    f.prompting = true;
    return true;
  });
  if (!taken) return false;
  // Cleared on every way out, a throwing prompt included: a stuck flag would refuse every
  // later prompt and leave the window locked for good.
  struct Clear {
    LockState& state;
    ~Clear() {
      state.fields.with_locked([](LockFields& f) { f.prompting = false; });
    }
  } clear{state};

  platform::AuthOutcome outcome;
  try {
    outcome = app.fw().authenticator().authenticate(reason, app.clock().now() + PROMPT_LIMIT);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the prompt could not be shown: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("the prompt could not be shown"));
  }

  using Kind = platform::AuthOutcome::Kind;
  switch (outcome.kind) {
    case Kind::success:
      return true;
    case Kind::cancelled:
    case Kind::timed_out:
      return false;
    case Kind::unavailable:
      return std::unexpected(std::string(UNAVAILABLE_PREFIX) + outcome.message);
    case Kind::failed:
      break;
  }
  // Kind::failed breaks out to here; an empty message is replaced so the user never sees a blank
  // error.
  return std::unexpected(outcome.message.empty() ? std::string("Authentication failed")
                                                 : std::move(outcome.message));
}

}  // namespace applock

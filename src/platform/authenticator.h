#pragma once
// Proving that the person at the computer is its owner: the login password (or whatever the
// system's authentication stack asks for), in a prompt of the application's own.
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace platform {

// One of three answers: the owner can be authenticated (`available`); the system cannot tell
// now (`cannot_tell` says why, in words that follow "can't check who you are right now: ");
// or neither: the account has nothing to prove itself with, such as a password.
struct AuthCapabilities {
  bool available = false;   // the owner can be authenticated by any means
  bool biometrics = false;  // a fingerprint reader is set up and enrolled
  std::optional<std::string> cannot_tell;
};

struct AuthOutcome {
  enum class Kind {
    success,
    cancelled,    // the user closed the prompt
    timed_out,    // the deadline passed; the prompt was closed and a late answer discarded
    failed,       // the system refused the owner; `message` says why
    unavailable,  // nothing can authenticate the owner now; `message` says why
  };
  Kind kind = Kind::cancelled;
  std::string message;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // What is known now: cheap, shows nothing, never waits; any thread, the main one included.
  virtual AuthCapabilities capabilities() = 0;
  // As capabilities(), once a look at the system that is under way has answered or run out
  // of time. Never on the main thread.
  virtual AuthCapabilities settled_capabilities() { return capabilities(); }
  // Shows the prompt, naming the application and completing its sentence with `reason`
  // (a lower-case phrase such as "unlock your mailbox"), and blocks until it ends, at the
  // latest at `deadline` on the application's clock. Never on the main thread.
  virtual AuthOutcome authenticate(std::string_view reason, MonoTime deadline) = 0;
};

}  // namespace platform

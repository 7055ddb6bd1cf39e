#pragma once
// The PAM side of the password prompt, apart from the dialog so that it can be driven alone.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/authenticator.h"
#include "platform/linux/authenticator.h"

namespace linux_adapters {

// A password on its way from the entry to PAM: one buffer, wiped when it goes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  bool empty() const { return bytes_.empty(); }

 private:
  void wipe();
  std::vector<char> bytes_;
};

namespace pam {

inline constexpr const char* SERVICE = "velsor-inbox";
// Wrong passwords the prompt takes before it gives up.
inline constexpr int MAX_ATTEMPTS = 3;

// The login name of the process's user, or none when the user has no account entry.
std::optional<std::string> current_user();

struct Check {
  enum class Kind {
    accepted,
    rejected,     // a wrong password: the user may try again
    failed,       // the stack refused for another reason (too many tries, account trouble)
    unavailable,  // PAM could not start
  };
  Kind kind = Kind::failed;
  std::string message;  // PAM's words
};

// One run of the authentication stack of `service` for `user`, answering its hidden prompts
// with `password`. An empty password is refused without asking the stack, and the stack is
// told to refuse one too (PAM_DISALLOW_NULL_AUTHTOK). Blocks (pam_unix waits after a wrong
// password): never on the main thread.
Check check_password(const std::string& service, const std::string& user, const Secret& password);

struct Probe {
  enum class Kind {
    wants_secret,  // the stack asks this user for a password or another secret
    no_secret,     // the stack lets the user in without one: an account without a password
    refuses,       // the stack cannot authenticate the user at all
    cannot_start,  // no PAM configuration, or PAM failed to load it
  };
  Kind kind = Kind::cannot_start;
  std::string message;
};

// Asks the stack whether it wants a secret from `user`, without ever answering it: the
// conversation answers "not yet" (PAM_CONV_AGAIN), which pam_unix turns into PAM_INCOMPLETE
// without logging a failure, and the stack is abandoned there. Nothing is shown; no failed
// attempt is counted.
Probe probe(const std::string& service, const std::string& user);

// What the prompt does after a check: ask again with `retry`, or end with `end`.
struct AfterCheck {
  std::optional<platform::AuthOutcome> end;
  std::string retry;
};
AfterCheck after_check(const Check& check, int& failures);

}  // namespace pam

// The PAM authenticator on another service than the application's own (for tests).
std::unique_ptr<platform::Authenticator> make_pam_authenticator(
    platform::EventLoop& loop, std::string app_name, std::string service,
    std::function<GtkWindow*()> main_window);

}  // namespace linux_adapters

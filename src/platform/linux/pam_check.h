#pragma once
// The PAM side of the password prompt, apart from the dialog so that it can be driven alone.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread.h"
#include "platform/authenticator.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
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

// Why an attempt ended when the stack did not answer within its limit.
inline constexpr const char* NO_ANSWER = "the system's authentication service does not answer";

// Calls into the authentication stack. A module may wait for good (one whose network
// directory went away), and a call into PAM cannot be cancelled: each call runs on a thread of
// its own, its caller waits for it until `limit` has passed on `clock` and then goes on
// without it, and the late answer is dropped. At most `max_out` calls are out at once, hung
// ones included, so that a stack that never answers holds that many threads and no more.
class StackCalls {
 public:
  // Long enough for a directory that is slow but answers (its modules give up on the network
  // within a few seconds, a wrong password adds pam_unix's delay); short enough that the user
  // hears why before giving up on the Unlock button.
  static constexpr std::chrono::seconds LIMIT{12};
  static constexpr int MAX_OUT = 3;

  explicit StackCalls(platform::Clock& clock = platform::system_clock(),
                      platform::MonoClock::duration limit = LIMIT, int max_out = MAX_OUT,
                      core::ThreadStarter start = core::try_spawn)
      : clock_(clock), limit_(limit), max_out_(max_out), start_(std::move(start)) {}

  // What `call` answers, or none: it gave no answer within the limit, `max_out` calls are
  // still out, or no thread could start for it (each with a line on stderr). Blocks: never on
  // the main thread.
  template <class T>
  std::optional<T> run(std::function<T()> call) {
    // Fixed before the call counts as out: whoever sees it out knows its limit.
    const auto deadline = clock_.now() + limit_;
    {
      std::lock_guard lock(count_->m);
      if (count_->out >= max_out_) {
        std::fprintf(stderr, "authentication: PAM not asked; %d earlier calls have not answered\n",
                     count_->out);
        return std::nullopt;
      }
      ++count_->out;
    }
    auto slot = std::make_shared<platform::detail::HopSlot<T>>();
    auto started = start_("auth-pam", [count = count_, slot, call = std::move(call)] {
      // Whatever happens to the call, its place is given back.
      struct Back {
        Count& count;
        ~Back() {
          std::lock_guard lock(count.m);
          --count.out;
        }
      } back{*count};
      slot->finish(call());
    });
    if (!started) {
      std::fprintf(stderr, "authentication: PAM not asked: %s\n", started.error().c_str());
      std::lock_guard lock(count_->m);
      --count_->out;
      return std::nullopt;
    }
    std::unique_lock lock(slot->m);
    if (!clock_.wait_until(lock, slot->cv, deadline, [&] { return slot->done; })) {
      slot->done = true;  // the late answer is dropped
      lock.unlock();
      std::fprintf(stderr, "authentication: PAM gave no answer within %.1f s\n",
                   std::chrono::duration<double>(limit_).count());
      return std::nullopt;
    }
    return std::move(slot->value);
  }

  // The calls started that have not returned yet.
  int out() const {
    std::lock_guard lock(count_->m);
    return count_->out;
  }
  platform::Clock& clock() const { return clock_; }
  platform::MonoClock::duration limit() const { return limit_; }

 private:
  struct Count {
    std::mutex m;
    int out = 0;
  };
  platform::Clock& clock_;
  platform::MonoClock::duration limit_;
  int max_out_;
  core::ThreadStarter start_;
  // Shared with the calls' threads, which may outlive every caller.
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

// What the prompt does after a check: ask again with `retry`, or end with `end`.
struct AfterCheck {
  std::optional<platform::AuthOutcome> end;
  std::string retry;
};
AfterCheck after_check(const Check& check, int& failures);

}  // namespace pam

// The PAM authenticator on another service than the application's own, with its calls into
// the stack under `calls`, whose clock also decides the prompt's deadline (for tests).
std::unique_ptr<platform::Authenticator> make_pam_authenticator(
    platform::EventLoop& loop, std::string app_name, std::string service,
    std::function<GtkWindow*()> main_window,
    std::shared_ptr<pam::StackCalls> calls = std::make_shared<pam::StackCalls>());

}  // namespace linux_adapters

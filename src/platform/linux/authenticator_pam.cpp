// The authenticator on PAM: the user's own password, typed into a dialog of ours, checked by
// the system's authentication stack off the main thread.
#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "build_config.h"
#include "core/thread.h"
#include "platform/event_loop.h"
#include "platform/linux/authenticator.h"
#include "platform/linux/pam_check.h"
#include "platform/linux/password_dialog.h"

namespace linux_adapters {

Secret::Secret(std::string_view text) : bytes_(text.begin(), text.end()) {}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() {
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

namespace pam {
namespace {

using Kind = platform::AuthOutcome::Kind;

struct Conversation {
  const Secret* password = nullptr;  // none: the probe, which never answers
  bool asked = false;
  std::string error;  // the stack's last error message, if it sent one
};

void free_responses(pam_response* responses, int n) {
  for (int i = 0; i < n; ++i) {
    if (responses[i].resp) {
      explicit_bzero(responses[i].resp, strlen(responses[i].resp));
      std::free(responses[i].resp);
    }
  }
  std::free(responses);
}

int converse(int n, const pam_message** messages, pam_response** out, void* data) {
  auto* conversation = static_cast<Conversation*>(data);
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* responses = static_cast<pam_response*>(std::calloc(n, sizeof(pam_response)));
  if (!responses) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON: {
        conversation->asked = true;
        if (!conversation->password) {
          free_responses(responses, i);
          return PAM_CONV_AGAIN;
        }
        auto text = conversation->password->view();
        responses[i].resp = strndup(text.data(), text.size());
        if (!responses[i].resp) {
          free_responses(responses, i);
          return PAM_BUF_ERR;
        }
        break;
      }
      case PAM_ERROR_MSG:
        if (messages[i]->msg) conversation->error = messages[i]->msg;
        break;
      case PAM_TEXT_INFO:
        break;
      default:
        free_responses(responses, i);
        return PAM_CONV_ERR;
    }
  }
  *out = responses;
  return PAM_SUCCESS;
}

std::string start_failure(int code) {
  return std::string("the system's authentication service cannot start (") +
         pam_strerror(nullptr, code) + ")";
}

}  // namespace

std::optional<std::string> current_user() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int err = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || !found || !found->pw_name || !*found->pw_name) return std::nullopt;
    return std::string(found->pw_name);
  }
}

Check check_password(const std::string& service, const std::string& user, const Secret& password) {
  // What the stack would answer with PAM_DISALLOW_NULL_AUTHTOK, for modules that ignore it.
  if (password.empty()) return {Check::Kind::rejected, pam_strerror(nullptr, PAM_AUTH_ERR)};
  Conversation conversation{&password};
  pam_conv conv{converse, &conversation};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(service.c_str(), user.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) {
    if (handle) pam_end(handle, rc);
    return {Check::Kind::unavailable, start_failure(rc)};
  }
  rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  std::string message =
      conversation.error.empty() ? std::string(pam_strerror(handle, rc)) : conversation.error;
  pam_end(handle, rc);
  switch (rc) {
    case PAM_SUCCESS:
      return {Check::Kind::accepted, ""};
    case PAM_AUTH_ERR:
      return {Check::Kind::rejected, message};
    default:
      return {Check::Kind::failed, message};
  }
}

Probe probe(const std::string& service, const std::string& user) {
  Conversation conversation;
  pam_conv conv{converse, &conversation};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(service.c_str(), user.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) {
    if (handle) pam_end(handle, rc);
    return {Probe::Kind::cannot_start, start_failure(rc)};
  }
  // Without PAM_DISALLOW_NULL_AUTHTOK: an account without a password then passes unasked,
  // which is how it shows.
  rc = pam_authenticate(handle, PAM_SILENT);
  std::string message = pam_strerror(handle, rc);
  pam_end(handle, rc);
  if (conversation.asked) return {Probe::Kind::wants_secret, ""};
  if (rc == PAM_SUCCESS) return {Probe::Kind::no_secret, ""};
  return {Probe::Kind::refuses, message};
}

AfterCheck after_check(const Check& check, int& failures) {
  switch (check.kind) {
    case Check::Kind::accepted:
      return {platform::AuthOutcome{Kind::success, ""}, ""};
    case Check::Kind::rejected:
      if (++failures < MAX_ATTEMPTS) return {std::nullopt, check.message};
      return {platform::AuthOutcome{Kind::failed, check.message}, ""};
    case Check::Kind::unavailable:
      return {platform::AuthOutcome{Kind::unavailable, check.message}, ""};
    case Check::Kind::failed:
      break;
  }
  return {platform::AuthOutcome{Kind::failed, check.message}, ""};
}

}  // namespace pam

namespace {

using Kind = platform::AuthOutcome::Kind;

constexpr auto CAPABILITIES_FRESH = std::chrono::seconds(60);

bool graphical_session() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

const char* const NO_SESSION = "there is no graphical session to show the password prompt in";
const char* const NO_USER = "the current user has no account entry";
const char* const NO_PASSWORD = "your account has no password";

// Why the owner cannot be authenticated now, or none when a prompt can go ahead.
std::optional<std::string> unavailable_reason(const pam::Probe& probe) {
  switch (probe.kind) {
    case pam::Probe::Kind::wants_secret:
      return std::nullopt;
    case pam::Probe::Kind::no_secret:
      return NO_PASSWORD;
    case pam::Probe::Kind::refuses:
      return "the system's authentication service cannot check this account (" + probe.message +
             ")";
    case pam::Probe::Kind::cannot_start:
      break;
  }
  return probe.message;
}

platform::AuthCapabilities not_now(std::string why) { return {false, false, std::move(why)}; }

// One prompt, shared by the waiting thread, the main thread and the check threads. The first
// outcome stands; whatever arrives later is dropped.
struct Session {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<platform::AuthOutcome> outcome;

  bool finish(platform::AuthOutcome o) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return false;
      outcome = std::move(o);
    }
    ended.notify_all();
    return true;
  }
  bool finished() {
    std::lock_guard lock(mutex);
    return outcome.has_value();
  }

  // Main thread only.
  std::unique_ptr<PasswordDialog> dialog;
  int failures = 0;
};

// Closes the session's prompt on a later turn of the main loop, never from inside one of its
// own signals. Once the loop has ended nothing runs there any more, and GTK's objects are not
// touched elsewhere: the prompt is then left to the process's end.
void close_later(platform::EventLoop& loop, const std::shared_ptr<Session>& session) {
  if (!loop.post([session] { session->dialog.reset(); })) (void)session->dialog.release();
}

// The user and what the stack says of them, looked up together: the account lookup may wait
// on the same network directory as the stack.
struct Looked {
  std::optional<std::string> user;
  pam::Probe probe;
};
Looked look(const std::string& service) {
  Looked looked{pam::current_user(), {}};
  if (looked.user) looked.probe = pam::probe(service, *looked.user);
  return looked;
}

platform::AuthCapabilities capabilities_of(const Looked& looked) {
  // No fingerprint module is used: biometrics stay absent.
  if (!looked.user) return not_now(NO_USER);
  switch (looked.probe.kind) {
    case pam::Probe::Kind::wants_secret:
      return {true, false, std::nullopt};
    case pam::Probe::Kind::no_secret:
      return {false, false, std::nullopt};
    case pam::Probe::Kind::refuses:
    case pam::Probe::Kind::cannot_start:
      break;
  }
  return not_now(*unavailable_reason(looked.probe));
}

// The capability answer, kept fresh by looks on a thread of their own: the stack may take its
// time (network directories, a fingerprint module), and capabilities() is asked on the main
// thread, which never waits for a look.
struct ProbeCache {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<platform::AuthCapabilities> value;  // the last look's answer
  platform::MonoTime at;                            // when that look began
  bool running = false;
  // The latest look gave no answer: what an earlier one said may no longer hold.
  bool late = false;
  std::uint64_t looks_started = 0, looks_ended = 0;
  platform::MonoTime look_began;  // of the latest look

  // Holds `mutex`.
  platform::AuthCapabilities answer() const {
    if (late) return not_now(pam::NO_ANSWER);
    // The first look is still out.
    if (!value) return not_now(pam::NO_ANSWER);
    return *value;
  }
};

class PamAuthenticator : public platform::Authenticator {
 public:
  PamAuthenticator(platform::EventLoop& loop, std::string app_name, std::string service,
                   std::function<GtkWindow*()> main_window,
                   std::shared_ptr<pam::StackCalls> calls)
      : loop_(loop),
        app_name_(std::move(app_name)),
        service_(std::move(service)),
        main_window_(std::move(main_window)),
        calls_(std::move(calls)),
        cache_(std::make_shared<ProbeCache>()) {
    // The first answer is usually ready before the page first asks for it.
    if (graphical_session()) {
      std::lock_guard lock(cache_->mutex);
      refresh_locked();
    }
  }

  platform::AuthCapabilities capabilities() override {
    if (!graphical_session()) return not_now(NO_SESSION);
    std::lock_guard lock(cache_->mutex);
    refresh_locked();
    return cache_->answer();
  }

  platform::AuthCapabilities settled_capabilities() override {
    if (!graphical_session()) return not_now(NO_SESSION);
    std::unique_lock lock(cache_->mutex);
    refresh_locked();
    // The look that is out now, and no later one, until its limit counted from its start.
    if (cache_->running) {
      const auto look = cache_->looks_started;
      bool ended = calls_->clock().wait_until(lock, cache_->ended,
                                              cache_->look_began + calls_->limit(),
                                              [&] { return cache_->looks_ended >= look; });
      if (!ended) return not_now(pam::NO_ANSWER);
    }
    return cache_->answer();
  }

  platform::AuthOutcome authenticate(std::string_view reason, platform::MonoTime deadline) override {
    if (!graphical_session()) return {Kind::unavailable, NO_SESSION};
    auto looked = calls_->run<Looked>([service = service_] { return look(service); });
    if (!looked) return {Kind::unavailable, pam::NO_ANSWER};
    auto& user = looked->user;
    if (!user) return {Kind::unavailable, NO_USER};
    if (auto why = unavailable_reason(looked->probe)) return {Kind::unavailable, *why};

    // The prompt runs on the main thread: there, it would wait for itself.
    if (loop_.is_main_thread()) return {Kind::timed_out, ""};
    auto session = std::make_shared<Session>();
    // Work the loop drops unrun (it has ended) ends the wait at once, as one that fails does.
    struct EndIfNotOpened {
      std::shared_ptr<Session> session;
      bool opened = false;
      ~EndIfNotOpened() {
        if (!opened) session->finish({Kind::timed_out, ""});
      }
    };
    auto guard = std::make_shared<EndIfNotOpened>(session);
    loop_.post([this, guard, user = *user, reason = std::string(reason)] {
      core::run_guarded([&] { open(guard->session, user, reason); });
      guard->opened = guard->session->dialog != nullptr;
    });
    guard.reset();
    {
      std::unique_lock lock(session->mutex);
      calls_->clock().wait_until(lock, session->ended, deadline,
                                 [&] { return session->outcome.has_value(); });
    }
    session->finish({Kind::timed_out, ""});
    // Closes a prompt still on screen; a check still running finds the session finished.
    close_later(loop_, session);
    std::lock_guard lock(session->mutex);
    return *session->outcome;
  }

 private:
  // Starts a look unless a fresh answer is at hand or one is out. Holds cache_->mutex.
  void refresh_locked() {
    auto& cache = *cache_;
    if (cache.running) return;
    const auto now = calls_->clock().now();
    if (cache.value && !cache.late && now - cache.at < CAPABILITIES_FRESH) return;
    cache.running = true;
    ++cache.looks_started;
    cache.look_began = now;
    auto started = core::try_spawn(
        "auth-probe", [cache = cache_, calls = calls_, service = service_, now] {
          auto looked = calls->run<Looked>([service] { return look(service); });
          {
            std::lock_guard hold(cache->mutex);
            if (looked) {
              cache->value = capabilities_of(*looked);
              cache->at = now;
              cache->late = false;
            } else {
              cache->late = true;
            }
            cache->running = false;
            ++cache->looks_ended;
          }
          cache->ended.notify_all();
        });
    if (!started) {
      std::fprintf(stderr, "authentication: PAM not asked: %s\n", started.error().c_str());
      cache.running = false;
      cache.late = true;
      ++cache.looks_ended;
    }
  }

  // Main thread.
  void open(const std::shared_ptr<Session>& session, const std::string& user,
            const std::string& reason) {
    platform::expect_main_thread(loop_);
    if (session->finished()) return;
    if (!gdk_display_get_default()) {
      session->finish({Kind::unavailable, NO_SESSION});
      return;
    }
    std::weak_ptr<Session> weak = session;
    PasswordDialog::Handlers handlers;
    handlers.submit = [&loop = loop_, calls = calls_, service = service_, weak,
                       user](Secret password) {
      auto session = weak.lock();
      if (!session) return;
      // Shared only so that the thread's body can be copied; it is the one copy of the text,
      // wiped by the call once the stack is done with it.
      auto secret = std::make_shared<Secret>(std::move(password));
      try {
        core::spawn("auth-check", [&loop, calls, service, session, user, secret]() mutable {
          auto check = calls->run<pam::Check>([service, user, secret] {
            auto c = pam::check_password(service, user, *secret);
            *secret = Secret();
            return c;
          });
          secret.reset();
          loop.post([&loop, session,
                     check = check.value_or(pam::Check{pam::Check::Kind::unavailable,
                                                       pam::NO_ANSWER})] {
            checked(loop, *session, check);
          });
        });
      } catch (const std::exception& e) {
        // Inside a GTK signal: nothing may escape.
        *secret = Secret();
        checked(loop, *session, {pam::Check::Kind::failed, e.what()});
      }
    };
    handlers.cancel = [&loop = loop_, weak] {
      auto session = weak.lock();
      if (!session) return;
      session->finish({Kind::cancelled, ""});
      close_later(loop, session);
    };
    session->dialog = std::make_unique<PasswordDialog>(
        loop_, main_window_ ? main_window_() : nullptr, app_name_, user, reason,
        std::move(handlers));
  }

  // Main thread.
  static void checked(platform::EventLoop& loop, Session& session, const pam::Check& check) {
    platform::expect_main_thread(loop);
    if (session.finished()) {
      session.dialog.reset();
      return;
    }
    auto next = pam::after_check(check, session.failures);
    if (!next.end) {
      if (session.dialog) session.dialog->retry(next.retry);
      return;
    }
    session.finish(std::move(*next.end));
    session.dialog.reset();
  }

  platform::EventLoop& loop_;
  std::string app_name_;
  std::string service_;
  std::function<GtkWindow*()> main_window_;
  std::shared_ptr<pam::StackCalls> calls_;
  std::shared_ptr<ProbeCache> cache_;
};

// Test builds only: end-to-end runs unlock without a real account.
class TestAuthenticator : public platform::Authenticator {
 public:
  explicit TestAuthenticator(platform::AuthOutcome outcome) : outcome_(std::move(outcome)) {}
  platform::AuthCapabilities capabilities() override { return {true, false}; }
  platform::AuthOutcome authenticate(std::string_view, platform::MonoTime) override {
    return outcome_;
  }

 private:
  platform::AuthOutcome outcome_;
};

}  // namespace

std::unique_ptr<platform::Authenticator> make_pam_authenticator(
    platform::EventLoop& loop, std::string app_name, std::string service,
    std::function<GtkWindow*()> main_window, std::shared_ptr<pam::StackCalls> calls) {
  return std::make_unique<PamAuthenticator>(loop, std::move(app_name), std::move(service),
                                            std::move(main_window), std::move(calls));
}

std::optional<platform::AuthOutcome> test_authenticator_outcome(bool test_build,
                                                                const char* choice) {
  // A release build never hears of the switch: it would unlock anything.
  if (!test_build || !choice) return std::nullopt;
  std::string_view c(choice);
  if (c == "accept") return platform::AuthOutcome{Kind::success, ""};
  if (c == "cancel") return platform::AuthOutcome{Kind::cancelled, ""};
  return std::nullopt;
}

std::unique_ptr<platform::Authenticator> make_authenticator(
    platform::EventLoop& loop, std::string app_name, std::function<GtkWindow*()> main_window) {
  if (auto outcome = test_authenticator_outcome(build_config::test_build,
                                                std::getenv("VELSOR_TEST_AUTHENTICATOR")))
    return std::make_unique<TestAuthenticator>(std::move(*outcome));
  return make_pam_authenticator(loop, std::move(app_name), pam::SERVICE, std::move(main_window));
}

}  // namespace linux_adapters

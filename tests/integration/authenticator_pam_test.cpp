// The PAM side of the authenticator against PAM itself, wrapped by Debian's libpam-wrapper:
// pam_matrix holds the accounts, so no real account is needed. The wrapper must be loaded
// before the program starts, so the outer test runs this binary again under it, and the
// PamWrapped tests run only there.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

#include "fakes/child_process.h"
#include "fakes/fake_clock.h"
#include "fakes/wait.h"
#include "integration/x_server.h"
#include "pam_wrapper_paths.h"
#include "platform/linux/authenticator.h"
#include "platform/linux/pam_check.h"
#include "platform/linux/services.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace linux_adapters;
using Check = pam::Check;
using Probe = pam::Probe;
using Kind = platform::AuthOutcome::Kind;

constexpr const char* MARK = "VELSOR_PAM_WRAPPED";
constexpr const char* STACK = "velsor-inbox";  // pam_matrix with the accounts below
// Lets every user in without a secret, as pam_unix with "nullok" does for an account whose
// password is empty.
constexpr const char* NO_PASSWORD_STACK = "velsor-nopass";
// No such service and no "other" to fall back on: PAM cannot start.
constexpr const char* MISSING_STACK = "velsor-missing";
// Stacks that wait while a test holds them, as a module does whose network directory went
// away: the first before it asks for the password, the second once it has it.
constexpr const char* HUNG_STACK = "velsor-hung";
constexpr const char* HUNG_CHECK_STACK = "velsor-hung-check";
// The file whose presence holds them, beside the services folder.
constexpr const char* HELD = "held";

const std::string AUTH_FAILURE = "Authentication failure";

bool wrapped() { return std::getenv(MARK) != nullptr; }

// The main loop of these tests is the test's own thread.
platform::EventLoop& test_loop() {
  static GlibLoop loop;
  return loop;
}

// A clock for one test, kept to the end of the run: the thread of a look that a test left
// behind may still read it.
fakes::FakeClock& kept_clock() {
  static auto* kept = new std::vector<std::unique_ptr<fakes::FakeClock>>;
  return *kept->emplace_back(std::make_unique<fakes::FakeClock>());
}

// The stack's calls on a clock that only the test moves: an answering stack is never late, and
// a held one is late only once the test has moved the clock past the limit.
struct OnClock {
  fakes::FakeClock& clock = kept_clock();
  std::shared_ptr<pam::StackCalls> calls = std::make_shared<pam::StackCalls>(clock);
  std::unique_ptr<platform::Authenticator> authenticator(const char* service) {
    return make_pam_authenticator(test_loop(), "Velsor Inbox", service, nullptr, calls);
  }
  platform::MonoTime soon() { return clock.now() + std::chrono::seconds(5); }
  // Lets every call out run out of time: a call's limit is fixed before it counts as out.
  void pass_the_limit() { clock.advance(pam::StackCalls::LIMIT); }
  void await_out(int n, std::string_view what) {
    fakes::wait_until([&] { return calls->out() == n; }, what);
  }
};

// Runs this binary again under the wrapper with `filter`; answers its exit status.
int run_wrapped(const fs::path& services, const std::string& filter, const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
        v.starts_with("LD_PRELOAD=") || v.starts_with("PAM_") || v.starts_with("UID_WRAPPER") ||
        v.starts_with("ASAN_OPTIONS=") || v.starts_with("LSAN_OPTIONS="))
      continue;
    env.emplace_back(v);
  }
  env.push_back(std::string("LD_PRELOAD=") + PAM_WRAPPER_LIBRARY);
  env.push_back("PAM_WRAPPER=1");
  env.push_back("PAM_WRAPPER_SERVICE_DIR=" + services.string());
  // The sanitizer builds: no deep binding, and the wrapper may come before the runtime.
  env.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
  env.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");  // the name Debian's 1.1.4 reads
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  // Not ours: libpam leaks the handle's parts when pam_start fails, and fontconfig keeps its
  // caches to the end.
  env.push_back("LSAN_OPTIONS=suppressions=" + (services.parent_path() / "lsan.supp").string());
  env.push_back(std::string(MARK) + "=1");
  if (!display.empty()) env.push_back("DISPLAY=" + display);

  pid_t pid = 0;
  try {
    pid = fakes::start({.argv = {fs::read_symlink("/proc/self/exe"), "--gtest_filter=" + filter}, .env = env});
  } catch (const std::runtime_error&) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AuthenticatorPam, UnderPamWrapper) {
  if (wrapped()) GTEST_SKIP() << "the outer run";
  if (!*PAM_WRAPPER_LIBRARY) GTEST_SKIP() << "libpam-wrapper is not installed";
  char pattern[] = "/tmp/pam-wrapped-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  fs::path services = dir / "services";
  fs::create_directories(services);
  auto user = pam::current_user();
  ASSERT_TRUE(user);
  std::ofstream(dir / "passdb") << "alice:right-one:" << STACK << "\nbob::" << STACK << "\n"
                                << *user << ":own-password:" << STACK << "\n";
  std::ofstream(services / STACK) << "auth required " << PAM_MATRIX_MODULE
                                  << " passdb=" << (dir / "passdb").string() << "\n";
  std::ofstream(services / NO_PASSWORD_STACK) << "auth required pam_permit.so\n";
  // pam_exec gives the script no environment of ours: the path is written into it. It ends
  // once let go, and with the process that runs the stack, however that one ends.
  fs::path wait = dir / "wait-while-held";
  std::ofstream(wait) << "#!/bin/sh\nwhile [ -e '" << (dir / HELD).string()
                      << "' ] && kill -0 $PPID 2>/dev/null; do sleep 0.02; done\n";
  fs::permissions(wait, fs::perms::owner_all);
  std::ofstream(services / HUNG_STACK)
      << "auth required pam_exec.so quiet " << wait.string() << "\n"
      << "auth required " << PAM_MATRIX_MODULE << " passdb=" << (dir / "passdb").string() << "\n";
  std::ofstream(services / HUNG_CHECK_STACK)
      << "auth required pam_exec.so quiet expose_authtok " << wait.string() << "\n"
      << "auth required " << PAM_MATRIX_MODULE << " passdb=" << (dir / "passdb").string() << "\n";
  std::ofstream(dir / "lsan.supp") << "leak:libpam.so\nleak:libfontconfig.so\n";

  // Any display will do where the prompt is never opened.
  EXPECT_EQ(run_wrapped(services, "PamWrapped.*:-PamWrapped.NoGraphicalSession", ":velsor-none"), 0);
  EXPECT_EQ(run_wrapped(services, "PamWrapped.NoGraphicalSession", ""), 0);
  auto server = XServer::start();
  if (server) {
    EXPECT_EQ(run_wrapped(services, "PamDialog.*", server->display), 0);
  }
  fs::remove_all(dir);
  if (!server) GTEST_SKIP() << "Xvfb did not start: the password dialog was not tried";
}

TEST(AuthenticatorChoice, OnlyATestBuildHearsTheSwitch) {
  struct Case {
    bool test_build;
    const char* choice;
    std::optional<Kind> outcome;  // none: the real prompt
  } cases[] = {
      {false, "accept", std::nullopt}, {false, "cancel", std::nullopt},
      {false, nullptr, std::nullopt},  {true, "accept", Kind::success},
      {true, "cancel", Kind::cancelled}, {true, "Accept", std::nullopt},
      {true, "", std::nullopt},        {true, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = test_authenticator_outcome(c.test_build, c.choice);
    SCOPED_TRACE(std::string(c.test_build ? "test build, " : "release build, ") +
                 (c.choice ? c.choice : "(unset)"));
    ASSERT_EQ(got.has_value(), c.outcome.has_value());
    if (got) {
      EXPECT_EQ(got->kind, *c.outcome);
    }
  }
}

// A call whose thread cannot start gives its place back: the bound counts only calls that are
// really out.
TEST(StackCalls, ACallWhoseThreadCannotStartGivesItsPlaceBack) {
  fakes::FakeClock clock;
  int refused = 0;
  pam::StackCalls calls(clock, pam::StackCalls::LIMIT, pam::StackCalls::MAX_OUT,
                        [&](std::string name, std::function<void()> body)
                            -> std::expected<void, std::string> {
                          if (refused < pam::StackCalls::MAX_OUT) {
                            ++refused;
                            return std::unexpected(std::string("Resource temporarily unavailable"));
                          }
                          return core::try_spawn(std::move(name), std::move(body));
                        });
  for (int i = 1; i <= pam::StackCalls::MAX_OUT; ++i) {
    EXPECT_EQ(calls.run<int>([] { return 1; }), std::nullopt);
    EXPECT_EQ(calls.out(), 0) << "after " << i << " calls whose thread could not start";
  }
  EXPECT_EQ(calls.run<int>([] { return 7; }), std::optional<int>(7))
      << "a call once threads start again";
}

struct PamWrapped : ::testing::Test {
  void SetUp() override {
    if (!wrapped()) GTEST_SKIP() << "runs under the wrapper only";
  }
};

// Holds the waiting stacks from its making until let_go, and at the latest until it goes,
// when the calls they hold have ended.
class HeldStack {
 public:
  explicit HeldStack(std::shared_ptr<pam::StackCalls> calls)
      : calls_(std::move(calls)),
        file_(fs::path(std::getenv("PAM_WRAPPER_SERVICE_DIR")).parent_path() / HELD) {
    std::ofstream(file_) << "held\n";
  }
  void let_go() {
    fs::remove(file_);
    fakes::wait_until([&] { return calls_->out() == 0; }, "the held stack's calls to end");
  }
  ~HeldStack() {
    try {
      let_go();
    } catch (const fakes::AwaitTimedOut& e) {
      ADD_FAILURE() << e.what();
    }
  }

 private:
  std::shared_ptr<pam::StackCalls> calls_;
  fs::path file_;
};

platform::AuthCapabilities settled(platform::Authenticator& auth) {
  return fakes::finishes([&] { return auth.settled_capabilities(); },
                         "the capabilities once the look has answered");
}
platform::AuthCapabilities at_once(platform::Authenticator& auth) {
  return fakes::finishes([&] { return auth.capabilities(); }, "the capabilities, asked at once");
}

const std::optional<std::string> NO_ANSWER = pam::NO_ANSWER;

TEST_F(PamWrapped, RightPassword) {
  auto check = pam::check_password(STACK, "alice", Secret("right-one"));
  EXPECT_EQ(check.kind, Check::Kind::accepted) << check.message;
  EXPECT_EQ(pam::probe(STACK, "alice").kind, Probe::Kind::wants_secret);

  // The process's own user, whose stack asks for a password: a prompt can be shown.
  OnClock on;
  auto caps = settled(*on.authenticator(STACK));
  EXPECT_TRUE(caps.available);
  EXPECT_FALSE(caps.biometrics);
  EXPECT_EQ(caps.cannot_tell, std::nullopt);
}

TEST_F(PamWrapped, WrongPasswordThreeTimesEndsThePrompt) {
  int failures = 0;
  // Three tries, written out: the count is the user's, not whatever the constant says.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto check = pam::check_password(STACK, "alice", Secret("wrong"));
    ASSERT_EQ(check.kind, Check::Kind::rejected);
    EXPECT_EQ(check.message, AUTH_FAILURE);
    auto next = pam::after_check(check, failures);
    if (attempt < 3) {
      EXPECT_FALSE(next.end) << attempt;
      EXPECT_EQ(next.retry, AUTH_FAILURE);
    } else {
      ASSERT_TRUE(next.end);
      EXPECT_EQ(next.end->kind, Kind::failed);
      EXPECT_EQ(next.end->message, AUTH_FAILURE);
    }
  }
  // A right password after wrong ones is still taken while the prompt is open.
  failures = 1;
  auto next = pam::after_check(pam::check_password(STACK, "alice", Secret("right-one")), failures);
  ASSERT_TRUE(next.end);
  EXPECT_EQ(next.end->kind, Kind::success);
}

TEST_F(PamWrapped, AccountWithAnEmptyPassword) {
  // pam_matrix ignores PAM_DISALLOW_NULL_AUTHTOK and would let bob in with nothing typed.
  EXPECT_EQ(pam::check_password(STACK, "bob", Secret("")).kind, Check::Kind::rejected);
  EXPECT_EQ(pam::check_password(STACK, "bob", Secret("guess")).kind, Check::Kind::rejected);

  // A stack that lets the user in without asking: nothing to lock with, and it is known.
  auto user = pam::current_user();
  ASSERT_TRUE(user);
  EXPECT_EQ(pam::probe(NO_PASSWORD_STACK, *user).kind, Probe::Kind::no_secret);
  OnClock on;
  auto auth = on.authenticator(NO_PASSWORD_STACK);
  auto caps = settled(*auth);
  EXPECT_FALSE(caps.available);
  EXPECT_EQ(caps.cannot_tell, std::nullopt);
  auto outcome = auth->authenticate("unlock your mailbox", on.soon());
  EXPECT_EQ(outcome.kind, Kind::unavailable);
  EXPECT_EQ(outcome.message, "your account has no password");
}

TEST_F(PamWrapped, PamUnavailable) {
  auto probe = pam::probe(MISSING_STACK, "alice");
  EXPECT_EQ(probe.kind, Probe::Kind::cannot_start);
  EXPECT_EQ(pam::check_password(MISSING_STACK, "alice", Secret("right-one")).kind,
            Check::Kind::unavailable);

  // Not an account without a password: the system cannot check, and says why.
  OnClock on;
  auto auth = on.authenticator(MISSING_STACK);
  auto caps = settled(*auth);
  EXPECT_FALSE(caps.available);
  EXPECT_EQ(caps.cannot_tell, std::optional<std::string>(probe.message));
  auto outcome = auth->authenticate("unlock your mailbox", on.soon());
  EXPECT_EQ(outcome.kind, Kind::unavailable);
  EXPECT_EQ(outcome.message, probe.message);
  EXPECT_TRUE(outcome.message.starts_with("the system's authentication service cannot start"))
      << outcome.message;
}

// The main thread's question is answered at once while the stack is silent, and never as an
// account without a password; a question that may wait waits for the rest of the look out;
// every attempt ends with the reason; past the bound no call starts; once the stack answers
// again, the next question is asked of it.
TEST_F(PamWrapped, AStackThatDoesNotAnswerEndsEachAttemptAndHoldsFewThreads) {
  OnClock on;
  std::future<platform::AuthCapabilities> waited;
  HeldStack held(on.calls);
  auto auth = on.authenticator(HUNG_STACK);
  on.await_out(1, "the first look at the stack");
  auto now = at_once(*auth);
  EXPECT_FALSE(now.available);
  EXPECT_EQ(now.cannot_tell, NO_ANSWER);

  // Asked half-way through the first look: it waits for the look's limit, not for one of its
  // own.
  on.clock.advance(pam::StackCalls::LIMIT / 2);
  waited = std::async(std::launch::async, [&] { return auth->settled_capabilities(); });
  // The look's call and this question, both waiting on the clock.
  on.clock.await_sleepers(2);
  on.clock.advance(pam::StackCalls::LIMIT / 2);
  auto late = fakes::settled(waited, "the settled capabilities at the first look's limit");
  EXPECT_FALSE(late.available);
  EXPECT_EQ(late.cannot_tell, NO_ANSWER);

  for (int attempt = 2; attempt <= pam::StackCalls::MAX_OUT; ++attempt) {
    SCOPED_TRACE(attempt);
    auto outcome = std::async(std::launch::async, [&] {
      return auth->authenticate("unlock your mailbox", on.soon());
    });
    on.await_out(attempt, "the attempt's look");
    on.pass_the_limit();
    auto o = fakes::settled(outcome, "the attempt's outcome past the limit");
    EXPECT_EQ(o.kind, Kind::unavailable);
    EXPECT_EQ(o.message, pam::NO_ANSWER);
  }
  // With every place taken, neither an attempt nor a look asks the stack: both answer at once.
  auto refused = fakes::finishes(
      [&] { return auth->authenticate("unlock your mailbox", on.soon()); },
      "an attempt with every place taken");
  EXPECT_EQ(refused.kind, Kind::unavailable);
  EXPECT_EQ(refused.message, pam::NO_ANSWER);
  EXPECT_EQ(settled(*auth).cannot_tell, NO_ANSWER);
  EXPECT_EQ(on.calls->out(), pam::StackCalls::MAX_OUT);

  held.let_go();
  fakes::wait_until([&] { return auth->capabilities().available; },
                    "the capabilities once the stack answers");
}

// A look that goes unanswered stands for the stack as it is now, not the answer before it.
TEST_F(PamWrapped, ALookWithoutAnAnswerReplacesTheLastAnswer) {
  OnClock on;
  auto auth = on.authenticator(HUNG_STACK);
  ASSERT_TRUE(settled(*auth).available) << "the stack answers while it is not held";
  on.await_out(0, "the first look's call to end");
  HeldStack held(on.calls);
  // Past the answer's 60 s: the next question starts a look, and meanwhile has the last answer.
  on.clock.advance(std::chrono::seconds(61));
  EXPECT_TRUE(at_once(*auth).available);
  on.await_out(1, "the next look");
  on.pass_the_limit();
  fakes::wait_until([&] { return at_once(*auth).cannot_tell == NO_ANSWER; },
                    "the capabilities to say that the service does not answer");
  EXPECT_FALSE(at_once(*auth).available);
}

TEST_F(PamWrapped, NoGraphicalSession) {
  if (std::getenv("DISPLAY")) GTEST_SKIP() << "runs without a display only";
  OnClock on;
  auto auth = on.authenticator(STACK);
  auto caps = at_once(*auth);
  EXPECT_FALSE(caps.available);
  EXPECT_TRUE(caps.cannot_tell.has_value());
  auto outcome = auth->authenticate("unlock your mailbox", on.soon());
  EXPECT_EQ(outcome.kind, Kind::unavailable);
  EXPECT_FALSE(outcome.message.empty());
}


// The password dialog on a real display, driven as a user would: typing into its entry and
// pressing its buttons. The main loop runs on the test's thread; the prompt waits on another.
struct PamDialog : ::testing::Test {
  void SetUp() override {
    if (!wrapped()) GTEST_SKIP() << "runs under the wrapper only";
    // The outer run starts an X server for these tests alone: without it they prove nothing.
    if (!gtk_init_check(nullptr, nullptr)) FAIL() << "no display at " << getenv("DISPLAY");
  }
  void TearDown() override {
    if (!waiting.joinable()) return;
    // A test that failed half-way leaves a prompt open: its deadline ends it.
    if (!outcome_ready()) on->clock.advance(std::chrono::hours(1));
    try {
      pump_until([&] { return outcome_ready(); }, "the prompt's outcome at the test's end");
    } catch (const fakes::AwaitTimedOut&) {
      // The line is out; the waiting thread still uses this test's state.
      std::_Exit(1);
    }
    waiting.join();
  }

  // A fresh clock and authenticator for `service`.
  void use(const char* service) {
    on = std::make_unique<OnClock>();
    auth = on->authenticator(service);
  }
  void ask(std::chrono::seconds limit = std::chrono::seconds(60)) {
    waiting = std::thread([this, deadline = on->clock.now() + limit] {
      auto o = auth->authenticate("unlock your mailbox", deadline);
      std::lock_guard l(m);
      result = o;
    });
  }
  bool outcome_ready() {
    std::lock_guard l(m);
    return result.has_value();
  }
  platform::AuthOutcome outcome() {
    pump_until([&] { return outcome_ready(); }, "the prompt's outcome");
    waiting.join();
    std::lock_guard l(m);
    return *result;
  }

  // Turns the main loop until `done`, or fails the test naming `what`.
  static void pump_until(const std::function<bool()>& done, std::string_view what) {
    fakes::wait_until(
        [&] {
          if (done()) return true;
          g_main_context_iteration(nullptr, FALSE);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return false;
        },
        what);
  }
  static GtkWidget* dialog() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
      if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    g_list_free(all);
    return found;
  }
  static void collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
    out.push_back(w);
    if (GTK_IS_CONTAINER(w)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), out);
      g_list_free(children);
    }
  }
  template <class Pred>
  static GtkWidget* find(Pred pred) {
    GtkWidget* d = dialog();
    if (!d) return nullptr;
    std::vector<GtkWidget*> all;
    collect(d, all);
    for (auto* w : all)
      if (pred(w)) return w;
    return nullptr;
  }
  static GtkWidget* entry() { return find([](GtkWidget* w) { return GTK_IS_ENTRY(w); }); }
  static bool shows(const std::string& text) {
    return find([&](GtkWidget* w) {
             return GTK_IS_LABEL(w) && text == gtk_label_get_text(GTK_LABEL(w));
           }) != nullptr;
  }
  static void await_dialog() { pump_until([] { return dialog() != nullptr; }, "the dialog"); }
  static void await_no_dialog() {
    pump_until([] { return dialog() == nullptr; }, "the dialog to close");
  }
  // Waits for the dialog to take input, types `password` and presses OK.
  static void submit(const char* password) {
    pump_until([] { return entry() && gtk_widget_get_sensitive(entry()); },
               "the dialog to take a password");
    gtk_entry_set_text(GTK_ENTRY(entry()), password);
    gtk_dialog_response(GTK_DIALOG(dialog()), GTK_RESPONSE_OK);
  }

  std::unique_ptr<OnClock> on = std::make_unique<OnClock>();
  std::unique_ptr<platform::Authenticator> auth = on->authenticator(STACK);
  std::thread waiting;
  std::mutex m;
  std::optional<platform::AuthOutcome> result;
};

TEST_F(PamDialog, NamesTheApplicationAndTheReasonAndTakesTheRightPassword) {
  ask();
  await_dialog();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog())), "Velsor Inbox");
  EXPECT_TRUE(shows("Velsor Inbox is trying to unlock your mailbox."));
  // An empty field cannot be sent.
  gtk_dialog_response(GTK_DIALOG(dialog()), GTK_RESPONSE_OK);
  submit("own-password");
  EXPECT_EQ(outcome().kind, Kind::success);
  await_no_dialog();
}

TEST_F(PamDialog, ThreeWrongPasswordsEndItWithPamsMessage) {
  ask();
  submit("wrong");
  pump_until([] { return shows(AUTH_FAILURE + ". Try again."); }, "the dialog's second try");
  submit("wrong again");
  submit("still wrong");
  auto o = outcome();
  EXPECT_EQ(o.kind, Kind::failed);
  EXPECT_EQ(o.message, AUTH_FAILURE);
  await_no_dialog();
}

TEST_F(PamDialog, ClosingIsCancelled) {
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    SCOPED_TRACE(response);
    ask();
    await_dialog();
    gtk_dialog_response(GTK_DIALOG(dialog()), response);
    EXPECT_EQ(outcome().kind, Kind::cancelled);
    await_no_dialog();
    result.reset();
  }
}

// The hung call's late answer opens nothing; the next attempt finds the stack answering and
// opens the dialog.
TEST_F(PamDialog, OnceAStackThatDidNotAnswerAnswersTheNextAttemptOpensTheDialog) {
  on = std::make_unique<OnClock>();
  HeldStack held(on->calls);
  auth = on->authenticator(HUNG_STACK);
  ask();
  on->await_out(2, "the first look and the attempt's own");
  on->pass_the_limit();
  auto o = outcome();
  EXPECT_EQ(o.kind, Kind::unavailable);
  EXPECT_EQ(o.message, pam::NO_ANSWER);

  held.let_go();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(dialog(), nullptr);

  result.reset();
  ask();
  await_dialog();
  gtk_dialog_response(GTK_DIALOG(dialog()), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(outcome().kind, Kind::cancelled);
  await_no_dialog();
}

// A stack that takes the password and never answers: the prompt ends with the reason, and the
// late acceptance changes nothing.
TEST_F(PamDialog, AStackThatHangsOnThePasswordEndsThePrompt) {
  on = std::make_unique<OnClock>();
  HeldStack held(on->calls);
  auth = on->authenticator(HUNG_CHECK_STACK);
  // The first look, which the stack answers without the password, is over.
  ASSERT_TRUE(settled(*auth).available);
  on->await_out(0, "the first look's call to end");
  ask();
  submit("own-password");
  // The prompt's deadline and the check, each waiting on the clock (the attempt's look left
  // it before the dialog opened).
  on->clock.await_sleepers(2);
  on->pass_the_limit();
  auto o = outcome();
  EXPECT_EQ(o.kind, Kind::unavailable);
  EXPECT_EQ(o.message, pam::NO_ANSWER);
  await_no_dialog();

  held.let_go();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(PamDialog, TheDeadlineClosesIt) {
  ask(std::chrono::seconds(60));
  pump_until([] { return entry() != nullptr; }, "the dialog's entry");
  gtk_entry_set_text(GTK_ENTRY(entry()), "own-password");
  // Typed but not sent when the time runs out.
  on->clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(outcome().kind, Kind::timed_out);
  await_no_dialog();
}

}  // namespace

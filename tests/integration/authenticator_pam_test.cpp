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
#include <utility>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "fakes/child_process.h"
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

platform::MonoTime soon() { return platform::MonoClock::now() + std::chrono::seconds(5); }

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

// Short enough for a test; a stack that answers is never near it, since it is only a wait
// on a call that the test holds.
std::shared_ptr<pam::StackCalls> quick_calls() {
  return std::make_shared<pam::StackCalls>(std::chrono::milliseconds(100));
}

TEST_F(PamWrapped, RightPassword) {
  auto check = pam::check_password(STACK, "alice", Secret("right-one"));
  EXPECT_EQ(check.kind, Check::Kind::accepted) << check.message;
  EXPECT_EQ(pam::probe(STACK, "alice").kind, Probe::Kind::wants_secret);

  // The process's own user, whose stack asks for a password: a prompt can be shown.
  auto caps = make_pam_authenticator(test_loop(), "Velsor Inbox", STACK, nullptr)->capabilities();
  EXPECT_TRUE(caps.available);
  EXPECT_FALSE(caps.biometrics);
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

  // A stack that lets the user in without asking: nothing to lock with.
  auto user = pam::current_user();
  ASSERT_TRUE(user);
  EXPECT_EQ(pam::probe(NO_PASSWORD_STACK, *user).kind, Probe::Kind::no_secret);
  auto auth = make_pam_authenticator(test_loop(), "Velsor Inbox", NO_PASSWORD_STACK, nullptr);
  EXPECT_FALSE(auth->capabilities().available);
  auto outcome = auth->authenticate("unlock your mailbox", soon());
  EXPECT_EQ(outcome.kind, Kind::unavailable);
  EXPECT_EQ(outcome.message, "your account has no password");
}

TEST_F(PamWrapped, PamUnavailable) {
  auto probe = pam::probe(MISSING_STACK, "alice");
  EXPECT_EQ(probe.kind, Probe::Kind::cannot_start);
  EXPECT_EQ(pam::check_password(MISSING_STACK, "alice", Secret("right-one")).kind,
            Check::Kind::unavailable);

  auto auth = make_pam_authenticator(test_loop(), "Velsor Inbox", MISSING_STACK, nullptr);
  EXPECT_FALSE(auth->capabilities().available);
  auto outcome = auth->authenticate("unlock your mailbox", soon());
  EXPECT_EQ(outcome.kind, Kind::unavailable);
  EXPECT_EQ(outcome.message, probe.message);
  EXPECT_TRUE(outcome.message.starts_with("the system's authentication service cannot start"))
      << outcome.message;
}

// Every attempt ends with the reason; past the bound no call starts; once the stack answers
// again, the next question is asked of it.
TEST_F(PamWrapped, AStackThatDoesNotAnswerEndsEachAttemptAndHoldsFewThreads) {
  auto calls = quick_calls();
  HeldStack held(calls);
  auto auth = make_pam_authenticator(test_loop(), "Velsor Inbox", HUNG_STACK, nullptr, calls);
  fakes::wait_until([&] { return calls->out() == 1; }, "the first look at the stack");
  for (int attempt = 2; attempt <= pam::StackCalls::MAX_OUT + 1; ++attempt) {
    SCOPED_TRACE(attempt);
    auto outcome = auth->authenticate("unlock your mailbox", soon());
    EXPECT_EQ(outcome.kind, Kind::unavailable);
    EXPECT_EQ(outcome.message, pam::NO_ANSWER);
    EXPECT_EQ(calls->out(), std::min(attempt, pam::StackCalls::MAX_OUT));
  }
  // With every place taken, a look of its own is refused at once.
  EXPECT_FALSE(auth->capabilities().available);
  EXPECT_EQ(calls->out(), pam::StackCalls::MAX_OUT);

  held.let_go();
  fakes::wait_until([&] { return auth->capabilities().available; },
                    "the capabilities once the stack answers");
}

TEST_F(PamWrapped, NoGraphicalSession) {
  if (std::getenv("DISPLAY")) GTEST_SKIP() << "runs without a display only";
  auto auth = make_pam_authenticator(test_loop(), "Velsor Inbox", STACK, nullptr);
  EXPECT_FALSE(auth->capabilities().available);
  auto outcome = auth->authenticate("unlock your mailbox", soon());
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
    if (waiting.joinable()) {
      pump_until([&] { return outcome_ready(); });
      waiting.join();
    }
  }

  void ask(platform::MonoTime deadline = platform::MonoClock::now() + std::chrono::seconds(60)) {
    waiting = std::thread([this, deadline] {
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
    EXPECT_TRUE(pump_until([&] { return outcome_ready(); }));
    waiting.join();
    std::lock_guard l(m);
    return *result;
  }

  // Turns the main loop until `done`; the bound only stops a run that hangs.
  static bool pump_until(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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
  // Waits for the dialog to take input, types `password` and presses OK.
  static void submit(const char* password) {
    ASSERT_TRUE(pump_until([] { return entry() && gtk_widget_get_sensitive(entry()); }));
    gtk_entry_set_text(GTK_ENTRY(entry()), password);
    gtk_dialog_response(GTK_DIALOG(dialog()), GTK_RESPONSE_OK);
  }

  std::unique_ptr<platform::Authenticator> auth =
      make_pam_authenticator(test_loop(), "Velsor Inbox", STACK, nullptr);
  std::thread waiting;
  std::mutex m;
  std::optional<platform::AuthOutcome> result;
};

TEST_F(PamDialog, NamesTheApplicationAndTheReasonAndTakesTheRightPassword) {
  ask();
  ASSERT_TRUE(pump_until([] { return dialog() != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog())), "Velsor Inbox");
  EXPECT_TRUE(shows("Velsor Inbox is trying to unlock your mailbox."));
  // An empty field cannot be sent.
  gtk_dialog_response(GTK_DIALOG(dialog()), GTK_RESPONSE_OK);
  submit("own-password");
  EXPECT_EQ(outcome().kind, Kind::success);
  EXPECT_TRUE(pump_until([] { return dialog() == nullptr; }));
}

TEST_F(PamDialog, ThreeWrongPasswordsEndItWithPamsMessage) {
  ask();
  submit("wrong");
  ASSERT_TRUE(pump_until([] { return shows(AUTH_FAILURE + ". Try again."); }));
  submit("wrong again");
  submit("still wrong");
  auto o = outcome();
  EXPECT_EQ(o.kind, Kind::failed);
  EXPECT_EQ(o.message, AUTH_FAILURE);
  EXPECT_TRUE(pump_until([] { return dialog() == nullptr; }));
}

TEST_F(PamDialog, ClosingIsCancelled) {
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    ask();
    ASSERT_TRUE(pump_until([] { return dialog() != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(dialog()), response);
    EXPECT_EQ(outcome().kind, Kind::cancelled);
    EXPECT_TRUE(pump_until([] { return dialog() == nullptr; }));
    result.reset();
  }
}

// The hung call's late answer opens nothing; the next attempt finds the stack answering and
// opens the dialog.
TEST_F(PamDialog, OnceAStackThatDidNotAnswerAnswersTheNextAttemptOpensTheDialog) {
  auto calls = quick_calls();
  HeldStack held(calls);
  auth = make_pam_authenticator(test_loop(), "Velsor Inbox", HUNG_STACK, nullptr, calls);
  ask();
  auto o = outcome();
  EXPECT_EQ(o.kind, Kind::unavailable);
  EXPECT_EQ(o.message, pam::NO_ANSWER);

  held.let_go();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(dialog(), nullptr);

  result.reset();
  ask();
  ASSERT_TRUE(pump_until([] { return dialog() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(dialog()), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(outcome().kind, Kind::cancelled);
  EXPECT_TRUE(pump_until([] { return dialog() == nullptr; }));
}

// A stack that takes the password and never answers: the prompt ends with the reason, and the
// late acceptance changes nothing.
TEST_F(PamDialog, AStackThatHangsOnThePasswordEndsThePrompt) {
  auto calls = quick_calls();
  HeldStack held(calls);
  auth = make_pam_authenticator(test_loop(), "Velsor Inbox", HUNG_CHECK_STACK, nullptr, calls);
  ask();
  submit("own-password");
  auto o = outcome();
  EXPECT_EQ(o.kind, Kind::unavailable);
  EXPECT_EQ(o.message, pam::NO_ANSWER);
  EXPECT_TRUE(pump_until([] { return dialog() == nullptr; }));

  held.let_go();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(PamDialog, TheDeadlineClosesIt) {
  ask(platform::MonoClock::now() + std::chrono::seconds(3));
  ASSERT_TRUE(pump_until([] { return entry() != nullptr; }));
  gtk_entry_set_text(GTK_ENTRY(entry()), "own-password");
  // Typed but not sent when the time runs out.
  EXPECT_EQ(outcome().kind, Kind::timed_out);
  EXPECT_TRUE(pump_until([] { return dialog() == nullptr; }));
}

}  // namespace

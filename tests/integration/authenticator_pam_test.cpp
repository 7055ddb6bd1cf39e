// The PAM side of the authenticator against PAM itself, wrapped by Debian's libpam-wrapper:
// pam_matrix holds the accounts, so no real account is needed. The wrapper must be loaded
// before the program starts, so the outer test runs this binary again under it, and the
// PamWrapped tests run only there.
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pam_wrapper_paths.h"
#include "platform/linux/pam_check.h"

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

const std::string AUTH_FAILURE = "Authentication failure";

bool wrapped() { return std::getenv(MARK) != nullptr; }

platform::MonoTime soon() { return platform::MonoClock::now() + std::chrono::seconds(5); }

// Runs this binary again under the wrapper with `filter`; answers its exit status.
int run_wrapped(const fs::path& services, const std::string& filter, bool display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
        v.starts_with("LD_PRELOAD=") || v.starts_with("PAM_") || v.starts_with("ASAN_OPTIONS="))
      continue;
    env.emplace_back(v);
  }
  env.push_back(std::string("LD_PRELOAD=") + PAM_WRAPPER_LIBRARY);
  env.push_back("PAM_WRAPPER=1");
  env.push_back("PAM_WRAPPER_SERVICE_DIR=" + services.string());
  // The sanitizer builds: no deep binding, and the wrapper may come before the runtime.
  env.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  env.push_back(std::string(MARK) + "=1");
  // Any value will do: the prompt is never opened here.
  if (display) env.push_back("DISPLAY=:velsor-test");

  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> argv{self.data(), filter_arg.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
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

  EXPECT_EQ(run_wrapped(services, "PamWrapped.*:-PamWrapped.NoGraphicalSession", true), 0);
  EXPECT_EQ(run_wrapped(services, "PamWrapped.NoGraphicalSession", false), 0);
  fs::remove_all(dir);
}

struct PamWrapped : ::testing::Test {
  void SetUp() override {
    if (!wrapped()) GTEST_SKIP() << "runs under the wrapper only";
  }
};

TEST_F(PamWrapped, RightPassword) {
  auto check = pam::check_password(STACK, "alice", Secret("right-one"));
  EXPECT_EQ(check.kind, Check::Kind::accepted) << check.message;
  EXPECT_EQ(pam::probe(STACK, "alice").kind, Probe::Kind::wants_secret);

  // The process's own user, whose stack asks for a password: a prompt can be shown.
  auto caps = make_pam_authenticator("Velsor Inbox", STACK, nullptr)->capabilities();
  EXPECT_TRUE(caps.available);
  EXPECT_FALSE(caps.biometrics);
}

TEST_F(PamWrapped, WrongPasswordThreeTimesEndsThePrompt) {
  int failures = 0;
  for (int attempt = 1; attempt <= pam::MAX_ATTEMPTS; ++attempt) {
    auto check = pam::check_password(STACK, "alice", Secret("wrong"));
    ASSERT_EQ(check.kind, Check::Kind::rejected);
    EXPECT_EQ(check.message, AUTH_FAILURE);
    auto next = pam::after_check(check, failures);
    if (attempt < pam::MAX_ATTEMPTS) {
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
  auto auth = make_pam_authenticator("Velsor Inbox", NO_PASSWORD_STACK, nullptr);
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

  auto auth = make_pam_authenticator("Velsor Inbox", MISSING_STACK, nullptr);
  EXPECT_FALSE(auth->capabilities().available);
  auto outcome = auth->authenticate("unlock your mailbox", soon());
  EXPECT_EQ(outcome.kind, Kind::unavailable);
  EXPECT_EQ(outcome.message, probe.message);
  EXPECT_TRUE(outcome.message.starts_with("the system's authentication service cannot start"))
      << outcome.message;
}

TEST_F(PamWrapped, NoGraphicalSession) {
  if (std::getenv("DISPLAY")) GTEST_SKIP() << "runs without a display only";
  auto auth = make_pam_authenticator("Velsor Inbox", STACK, nullptr);
  EXPECT_FALSE(auth->capabilities().available);
  auto outcome = auth->authenticate("unlock your mailbox", soon());
  EXPECT_EQ(outcome.kind, Kind::unavailable);
  EXPECT_FALSE(outcome.message.empty());
}

}  // namespace

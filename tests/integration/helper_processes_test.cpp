// A test's helper processes end with the test binary, however it ends: this binary is run
// again, starts a private sound server and a parec on it, says which processes they are and
// then ends as a run may end (its watchdog, an escaped exception, a signal, a failed check),
// and both must go with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"
#include "fakes/wait.h"
#include "pulse_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* END = "VELSOR_HELPERS_END";   // how the inner run ends
constexpr const char* SAID = "VELSOR_HELPERS_SAID";  // where it says what its helpers are

// One process, told apart from a later one with the same pid by the time it started.
struct Process {
  pid_t pid = -1;
  std::string start;

  // Field 22 of /proc/PID/stat; empty once the process is gone or a zombie.
  static std::string started(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 > stat.size()) return {};
    std::istringstream fields(stat.substr(name_end + 2));
    std::string state, field;
    fields >> state;
    if (state == "Z" || state == "X") return {};
    for (int i = 4; i <= 22; ++i) fields >> field;
    return field;
  }
  bool alive() const { return pid > 0 && !start.empty() && started(pid) == start; }
};

// The inner run's helpers, started before its test, so that the watchdog's short limit
// counts from after the servers' start; a normal end of the binary stops them as a test's
// tear-down would.
class InnerHelpers : public testing::Environment {
 public:
  void SetUp() override {
    helpers_ = std::make_unique<Helpers>();
    const std::string said = std::getenv(SAID);
    {
      std::ofstream out(said + ".part");
      for (pid_t pid : {helpers_->pulse.pid(), helpers_->parec.pid()})
        out << pid << " " << Process::started(pid) << "\n";
    }
    fs::rename(said + ".part", said);
    up = true;
  }
  void TearDown() override { helpers_.reset(); }
  static inline bool up = false;

 private:
  struct Helpers {
    testpulse::PulseServer pulse;
    testpulse::PulseServer::Parec parec = pulse.parec("mic");
  };
  std::unique_ptr<Helpers> helpers_;
};

const bool inner_run = std::getenv(END) && testing::AddGlobalTestEnvironment(new InnerHelpers);

TEST(HelperProcessesInner, Ends) {
  if (!inner_run) GTEST_SKIP() << "the inner run of HelperProcesses.EndWithTheTestBinary";
  ASSERT_TRUE(InnerHelpers::up) << "the helpers did not start";
  const std::string_view how = std::getenv(END);
  if (how == "exception") {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::thread([] { throw std::runtime_error("escaped"); }).join();
  }
  if (how == "failure") FAIL() << "a failed check, then the binary's normal end";
  // The watchdog's and the signals': hung until then.
  for (;;) pause();
}

struct End {
  const char* name;
  const char* how;  // what the inner run does
  int signal;       // what this test sends it, if anything
  bool exited;      // how the inner run ended: its exit code, or the signal that ended it
  int code;
};

TEST(HelperProcesses, EndWithTheTestBinary) {
  if (std::getenv(END)) GTEST_SKIP() << "the inner run";
  if (!fakes::detail::find_program("pulseaudio") || !fakes::detail::find_program("parec"))
    GTEST_SKIP() << "pulseaudio or parec is not installed";
  const End ends[] = {
      {"the watchdog", "watchdog", 0, true, 1},
      {"an escaped exception", "exception", 0, false, SIGABRT},
      {"SIGTERM", "signal", SIGTERM, false, SIGTERM},
      {"SIGKILL", "signal", SIGKILL, false, SIGKILL},
      {"a failed check", "failure", 0, true, 1},
  };
  fakes::TempDir dir;
  int round = 0;
  for (const End& e : ends) {
    SCOPED_TRACE(e.name);
    const std::string name = std::to_string(round++);
    const fs::path said = dir.path() / (name + ".said");
    const fs::path log = dir.path() / (name + ".log");
    auto output = [&] {
      std::ifstream in(log);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::vector<std::string> env;
    for (char** v = environ; *v; ++v) {
      const std::string_view kv(*v);
      if (!kv.starts_with("VELSOR_TEST_WATCHDOG_MS=")) env.emplace_back(kv);
    }
    env.push_back(std::string(END) + "=" + e.how);
    env.push_back(std::string(SAID) + "=" + said.string());
    if (std::string_view(e.how) == "watchdog") env.push_back("VELSOR_TEST_WATCHDOG_MS=300");

    Process inner;
    std::vector<Process> started;
    // However this test goes, nothing it started outlives it.
    struct Reaper {
      Process& inner;
      std::vector<Process>& started;
      ~Reaper() {
        if (inner.pid > 0) fakes::stop(inner.pid, SIGKILL);
        for (const Process& p : started)
          if (p.alive()) kill(p.pid, SIGKILL);
      }
    } reaper{inner, started};
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    try {
      inner.pid = fakes::start({.argv = {fs::read_symlink("/proc/self/exe"), "--gtest_filter=HelperProcessesInner.*"},
                                .env = env,
                                .out = log_fd,
                                .err = log_fd});
    } catch (...) {
      close(log_fd);
      throw;
    }
    close(log_fd);
    int status = 0;
    auto inner_ended = [&] {
      if (waitpid(inner.pid, &status, WNOHANG) != inner.pid) return false;
      inner.pid = -1;
      return true;
    };
    fakes::wait_until(testpulse::now_and_then([&] { return fs::exists(said) || inner_ended(); }),
                      "the inner run to say what its helpers are");
    ASSERT_GT(inner.pid, 0) << "the inner run ended before its helpers started:\n" << output();
    {
      std::ifstream in(said);
      for (Process p; in >> p.pid >> p.start;) started.push_back(p);
    }
    ASSERT_EQ(started.size(), 2u) << output();

    if (e.signal) kill(inner.pid, e.signal);
    fakes::wait_until(testpulse::now_and_then(inner_ended), std::string("the inner run to end by ") + e.name);
    const bool as_expected = e.exited ? WIFEXITED(status) && WEXITSTATUS(status) == e.code
                                      : WIFSIGNALED(status) && WTERMSIG(status) == e.code;
    EXPECT_TRUE(as_expected) << "wait status " << status << "\n" << output();
    if (std::string_view(e.how) == "watchdog") {
      EXPECT_NE(output().find("watchdog: HelperProcessesInner.Ends"), std::string::npos) << output();
    }

    const char* names[] = {"the private pulseaudio", "its parec"};
    for (std::size_t i = 0; i < started.size(); ++i)
      fakes::wait_until(testpulse::now_and_then([&] { return !started[i].alive(); }),
                        std::string(names[i]) + " (pid " + std::to_string(started[i].pid) + ", after " + e.name +
                            ") to end with the test binary");
  }
}

}  // namespace

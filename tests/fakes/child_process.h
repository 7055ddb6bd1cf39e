#pragma once
// The helper processes of the tests and benches (sound servers, recorders, buses, X servers,
// this binary run again) die with the process that started them, however it ends: a normal
// end, a failed check, an escaped exception, the watchdog's _Exit, a signal, even SIGKILL.
// Destructors see to the first two only; the kernel sees to the rest: each child asks for
// SIGKILL when its parent goes (PR_SET_PDEATHSIG). That signal comes when the *thread* that
// forked it ends, so children are forked on a thread that lives as long as the process.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/wait.h"

extern char** environ;

namespace fakes {

// In a child just forked from `parent`: SIGKILL once the forking thread ends, and at once if
// the parent already went between the fork and here.
inline void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

// fork() on the calling thread, for a child that runs the test's own code and ends before the
// calling thread does (it waits for it); the child dies with that thread.
inline pid_t fork_bound() {
  const pid_t parent = getpid();
  const pid_t pid = ::fork();
  if (pid == 0) die_with_parent(parent);
  return pid;
}

namespace detail {

// One thread for the whole process that forks the children of `start`, so that no child dies
// early because the test thread or a helper thread that started it ended first.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* const launcher = new Launcher;  // never deleted: its thread runs to the end
    return *launcher;
  }

  // The pid of a new process that runs `child` (which never returns), or -1 with errno's text.
  pid_t fork(std::function<void()> child) {
    auto job = std::make_shared<Job>();
    job->child = std::move(child);
    std::unique_lock l(m_);
    jobs_.push_back(job);
    cv_.notify_all();
    if (!cv_.wait_for(l, AWAIT_LIMIT, [&] { return job->done; }))
      timed_out("the launcher thread to fork a helper process", AWAIT_LIMIT);
    if (job->pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(job->error));
    return job->pid;
  }

 private:
  struct Job {
    std::function<void()> child;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  Launcher() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "test-launcher");
      run();
    }).detach();
  }

  [[noreturn]] void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return !jobs_.empty(); });
      auto job = jobs_.front();
      jobs_.pop_front();
      l.unlock();
      const pid_t parent = getpid();
      const pid_t pid = ::fork();
      if (pid == 0) {
        die_with_parent(parent);
        job->child();
        _exit(127);
      }
      const int error = errno;
      l.lock();
      job->pid = pid;
      job->error = error;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

// The file that `name` runs: itself when it names a path, else the first on PATH.
inline std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = colon > at ? dirs.substr(at, colon - at) : ".";
    const std::string file = dir + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
    at = colon + 1;
  }
  return std::nullopt;
}

}  // namespace detail

// Where a child's standard output or error goes: this process's own, nowhere, or a descriptor.
inline constexpr int INHERIT = -1;
inline constexpr int DEV_NULL = -2;

struct Command {
  std::vector<std::string> argv;                 // argv[0] is looked up on PATH
  std::optional<std::vector<std::string>> env;   // none: this process's environment
  int out = INHERIT;
  int err = INHERIT;
  std::vector<int> close;  // descriptors the child must not hold (a pipe's other end)
};

// Starts `command` as a child that dies with this process; throws when it cannot run.
inline pid_t start(Command command) {
  struct Plan {
    Command command;
    std::string file;
    std::vector<char*> argv, envp;
    int report[2] = {-1, -1};  // the child's exec error, if any; closed by a good exec
  };
  auto plan = std::make_shared<Plan>();
  plan->command = std::move(command);
  Command& c = plan->command;
  const std::string name = c.argv.empty() ? "" : c.argv[0];
  const auto file = detail::find_program(name);
  if (!file) throw std::runtime_error("could not start " + name + ": not on PATH");
  plan->file = *file;
  for (auto& a : c.argv) plan->argv.push_back(a.data());
  plan->argv.push_back(nullptr);
  if (c.env) {
    for (auto& e : *c.env) plan->envp.push_back(e.data());
    plan->envp.push_back(nullptr);
  }
  if (pipe2(plan->report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Only what is safe between fork and exec in a threaded process: no allocation, no locks.
  auto child = [plan] {
    Command& c = plan->command;
    for (const auto& [fd, target] : {std::pair{c.out, 1}, std::pair{c.err, 2}}) {
      if (fd == DEV_NULL) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, target);
        close(null);
      } else if (fd >= 0) {
        dup2(fd, target);
      }
    }
    for (int fd : c.close) close(fd);
    execve(plan->file.c_str(), plan->argv.data(), c.env ? plan->envp.data() : environ);
    const int error = errno;
    (void)!write(plan->report[1], &error, sizeof error);
  };
  pid_t pid = -1;
  try {
    pid = detail::Launcher::instance().fork(child);
  } catch (...) {
    close(plan->report[0]);
    close(plan->report[1]);
    throw;
  }
  close(plan->report[1]);
  int error = 0;
  ssize_t n;
  while ((n = read(plan->report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(plan->report[0]);
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("could not start " + name + ": " + std::strerror(error));
  }
  return pid;
}

// Sends `sig` and waits for the child's end; its wait status.
inline int stop(pid_t pid, int sig = SIGTERM) {
  kill(pid, sig);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// What `command` writes on its standard output, once it has ended.
inline std::string output_of(Command command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  command.out = fds[1];
  pid_t pid;
  try {
    pid = start(std::move(command));
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace fakes

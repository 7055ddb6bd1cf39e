#pragma once
// A session bus of the test's own: a dbus-daemon started with a minimal configuration (no
// service activation, so nothing answers that the test did not start), pointed to by
// DBUS_SESSION_BUS_ADDRESS while it lives.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/wait.h"

extern char** environ;

namespace testbus {

class PrivateBus {
 public:
  PrivateBus() {
    char dir_template[] = "/tmp/velsor-bus-XXXXXX";
    if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           // The limits of a desktop's session bus, so that a message as large as one that
           // could reach the application there gets through here too.
           "<limit name=\"max_incoming_bytes\">1000000000</limit>"
           "<limit name=\"max_outgoing_bytes\">1000000000</limit>"
           "<limit name=\"max_message_size\">1000000000</limit></busconfig>\n";
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    std::string print = "--print-address=" + std::to_string(fds[1]);
    // Quiet: as root it complains about file limits it may not raise. It dies with the test
    // binary, however that ends (fakes/child_process.h).
    try {
      pid_ = fakes::start({.argv = {"dbus-daemon", config, "--nofork", print}, .err = fakes::DEV_NULL,
                           .close = {fds[0]}});
    } catch (...) {
      close(fds[0]);
      close(fds[1]);
      throw;
    }
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
    if (address_.empty()) {
      stop();
      throw std::runtime_error("dbus-daemon printed no address");
    }
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~PrivateBus() {
    stop();
    if (saved_)
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void stop() {
    if (pid_ <= 0) return;
    fakes::stop(pid_);
    pid_ = -1;
  }

  const std::string& address() const { return address_; }

  // A new connection of the test's own to this bus.
  GDBusConnection* connect() const {
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn) {
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error("could not connect to the test bus: " + text);
    }
    return conn;
  }

 private:
  std::filesystem::path dir_;
  std::string address_;
  std::optional<std::string> saved_;
  pid_t pid_ = -1;
};

// A GMainContext iterated by a thread of its own, for the test's peers on the bus.
class ContextThread {
 public:
  ContextThread() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~ContextThread() {
    invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // Runs `f` on the thread and waits for it.
  void invoke(std::function<void()> f) {
    struct Job {
      std::function<void()> f;
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    } job{std::move(f)};
    g_main_context_invoke(
        ctx_,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->f();
          std::lock_guard l(j->m);
          j->done = true;
          j->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &job);
    std::unique_lock l(job.m);
    if (!job.cv.wait_for(l, fakes::AWAIT_LIMIT, [&] { return job.done; }))
      fakes::timed_out("a job on the bus's own thread", fakes::AWAIT_LIMIT);
  }
  GMainContext* context() const { return ctx_; }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Waits (with a generous deadline, only so that a broken build fails instead of hanging).
template <class Pred>
bool eventually(std::mutex& m, std::condition_variable& cv, Pred pred) {
  std::unique_lock l(m);
  return cv.wait_for(l, std::chrono::seconds(20), pred);
}

}  // namespace testbus

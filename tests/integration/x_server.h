#pragma once
// A private X server (Xvfb) for the tests that need a display of their own; it ends with the
// test (and with the process, however that ends: fakes/child_process.h).
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/wait.h"

struct XServer {
  static std::optional<XServer> start() {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0",
                                      "800x600x24"};
    XServer server;
    try {
      server.pid = fakes::start({.argv = args, .close = {fds[0]}});
    } catch (const std::runtime_error&) {
      close(fds[0]);
      close(fds[1]);
      return std::nullopt;
    }
    close(fds[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    const auto give_up = std::chrono::steady_clock::now() + fakes::AWAIT_LIMIT;
    for (char c = 0; c != '\n';) {
      pollfd p{fds[0], POLLIN, 0};
      if (std::chrono::steady_clock::now() > give_up) break;
      int ready = poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (read(fds[0], &c, 1) != 1) break;
      if (c != '\n') number += c;
    }
    close(fds[0]);
    if (number.empty()) return std::nullopt;
    server.display = ":" + number;
    return server;
  }
  XServer() = default;
  XServer(XServer&& o) noexcept : pid(std::exchange(o.pid, 0)), display(std::move(o.display)) {}
  ~XServer() {
    if (pid > 0) fakes::stop(pid);
  }
  pid_t pid = 0;
  std::string display;
};

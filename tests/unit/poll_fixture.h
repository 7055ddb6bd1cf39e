#pragma once
// The mail watch's test bench: a fake framework whose main thread answers a worker's waits
// at once, a main window on the service's origin with a signed-in cookie, the managed states
// the mail code reaches, and a fake service answering by path.
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "applock/lock_state.h"
#include "bridge/bridge.h"
#include "core/app.h"
#include "fakes/fake_framework.h"
#include "http/http.h"
#include "mailbanner/plain.h"
#include "poll/state.h"

namespace mailtest {

struct Reply {
  int status = 200;
  std::string body;
  bool no_answer = false;  // the transport finds no answer at all
};

class Bench {
 public:
  explicit Bench(poll::Announce announce = mailbanner::show) {
    // The test thread plays a worker; posted work runs as if the main thread took it.
    fw.main_loop.set_main_thread(std::thread::id());
    fw.main_loop.run_posts_inline = true;
    window = fw.add_window("main", origin() + "/inbox");
    window->view.cookies["ardel_sid"] = "s3cret";
    app.manage<poll::PollState>("poll::PollState", announce);
    app.manage<bridge::Bridge>("Bridge");
    fw.fake_http.handler = [this](const platform::HttpRequest& r)
        -> std::expected<platform::HttpResponse, std::string> {
      std::string path = r.url.substr(origin().size());
      path = path.substr(0, path.find('?'));
      auto it = replies.find(path);
      if (it == replies.end()) return std::unexpected("connection refused");
      if (it->second.no_answer) return std::unexpected("timed out");
      return platform::HttpResponse{it->second.status, {}, it->second.body};
    };
  }

  static std::string origin() { return http::service_origin(); }

  void set_locked(bool locked) {
    auto& lock = app.manage<applock::LockState>("applock::LockState", applock::Config{},
                                                fw.fake_clock.now());
    lock.fields.with_locked([&](applock::LockFields& f) { f.locked = locked; });
  }

  poll::PollState& state() { return *app.state<poll::PollState>(); }

  std::vector<platform::HttpRequest> requests() {
    std::lock_guard l(fw.fake_http.m);
    return fw.fake_http.requests;
  }
  std::vector<platform::Banner> banners() {
    std::lock_guard l(fw.fake_notifications.m);
    return fw.fake_notifications.shown;
  }
  std::vector<nlohmann::json> events() {
    auto* bridge = app.state<bridge::Bridge>();
    return bridge->channel.with_locked([](const bridge::Channel& c) {
      return std::vector<nlohmann::json>(c.events.begin(), c.events.end());
    });
  }
  std::vector<std::optional<std::int64_t>> badge() {
    std::lock_guard l(fw.fake_badge.m);
    return fw.fake_badge.counts;
  }
  void clear() {
    { std::lock_guard l(fw.fake_http.m); fw.fake_http.requests.clear(); }
    { std::lock_guard l(fw.fake_notifications.m); fw.fake_notifications.shown.clear(); }
  }

  fakes::FakeFramework fw;
  core::App app{fw};
  std::shared_ptr<fakes::FakeWindow> window;
  std::map<std::string, Reply> replies;
};

}  // namespace mailtest

/*
 * Fakes of the framework services the shell uses, gathered in FakeFramework, which hands out
 * references to its own members and writes what is asked of it into one shared CallLog. The test
 * drives the event loop by hand: posted work waits in ManualLoop until run_pending, spawned tasks
 * wait in QueuedTasks until run_tasks, page scripts wait in FakeWebView until flush or
 * take_events, and time moves through the FakeClock that FakeAuthenticator also sleeps on.
 * FakeFramework::run calls the setup handler at once and then releases work held for the screen,
 * so the order of a test is: register, build, run, then pump. Most fakes lock their recorded
 * lists, while plain flags such as FakeWindow::visible are set and read unlocked.
 */
#pragma once
// A framework that records what the shell registers and lets a test play the event loop:
// posted work queues until run_pending(), tasks run when run_tasks() is called.
#include <deque>
#include <expected>
#include <ostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_clock.h"
#include "platform/framework.h"

namespace fakes {

// What the shell asked of the framework and its services, in order, as one list: the setup
// step's order is compared as a whole. Any thread may write.
class CallLog {
 public:
  // The entry is appended under the lock, so entries from several threads end up in one order.
  void add(std::string entry) {
    std::lock_guard l(m_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can inspect the list while other threads keep
  // adding to it.
  std::vector<std::string> entries() const {
    std::lock_guard l(m_);
    return entries_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> entries_;
};

// The test sets `url` and `cookies` directly, and scripts queue in `pending` until flush decides
// which of them count as evaluated.
class FakeWebView : public platform::WebView {
 public:
  std::string current_url() const override {
    std::lock_guard l(m);
    return url;
  }
  // The hook runs before the lock is taken, so it may read this view (current_url, for one)
  // without blocking on the mutex, which is not recursive.
  void evaluate(std::string script, std::function<bool(std::string_view)> guard) override {
    if (on_evaluate) on_evaluate(script);
    std::lock_guard l(m);
    // Evaluated when the loop runs; tests read `evaluated` (scripts that passed the guard).
    pending.push_back({std::move(script), std::move(guard)});
  }
  void set_zoom(double f) override {
    std::lock_guard l(m);
    zoom = f;
  }
  // Answers at once, as "name=value" (a "sid" cookie of "abc" gives "sid=abc") or nullopt; the URL
  // is only recorded, not used in the lookup. `done` runs with `m` held, so it must not call this
  // view's locking members.
  void cookie(std::string url_, std::string name,
              std::function<void(std::optional<std::string>)> done) override {
    std::lock_guard l(m);
    cookie_requests.push_back(url_);
    auto it = cookies.find(name);
    done(it == cookies.end() ? std::nullopt : std::optional<std::string>(name + "=" + it->second));
  }
  // Runs the pending evaluations as the event loop would.
  void flush() {
    // Swapping the queue out means scripts handed over while this batch runs wait for the next
    // flush.
    std::vector<std::pair<std::string, std::function<bool(std::string_view)>>> run;
    {
      std::lock_guard l(m);
      run.swap(pending);
    }
    for (auto& [script, guard] : run) {
      // The URL is read again for each script, and the guard runs without the lock, so a guard
      // sees the page as it is at that moment; a script whose guard answers false is dropped for
      // good.
      std::string u = current_url();
      if (!guard || guard(u)) {
        std::lock_guard l(m);
        evaluated.push_back(script);
      }
    }
  }

  // Runs the pending evaluations and answers the page events they fired, oldest first.
  std::vector<nlohmann::json> take_events() {
    flush();
    std::vector<nlohmann::json> out;
    std::lock_guard l(m);
    for (const auto& script : evaluated) {
      // The event is the JSON between the 8 characters of "{detail:" and the script's last three
      // characters: for "f({detail:[1]}))" the marker sits at 2, so substr(10, 16 - 2 - 11 = 3)
      // gives "[1]". Malformed JSON makes nlohmann::json::parse throw.
      auto open = script.find("{detail:");
      if (open == std::string::npos) continue;
      out.push_back(nlohmann::json::parse(script.substr(open + 8, script.size() - open - 8 - 3)));
    }
    // Clearing means each script yields its event once; scripts without the marker are thrown away
    // here too.
    evaluated.clear();
    return out;
  }

  // Guards the fields below for the view's own methods; a test that writes them while other
  // threads run must take it as well.
  mutable std::mutex m;
  std::string url;
  double zoom = 1.0;
  std::map<std::string, std::string> cookies;
  std::vector<std::string> cookie_requests;
  std::vector<std::pair<std::string, std::function<bool(std::string_view)>>> pending;
  std::vector<std::string> evaluated;
  // Called as a script is handed over (before the loop runs it), on the caller's thread.
  std::function<void(const std::string&)> on_evaluate;
};

// Each window action is recorded by name, in order, in calls_, and the state the shell can query
// is plain public fields that a test sets to the answer it wants.
class FakeWindow : public platform::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void show() override { record("show"); visible = true; }
  void hide() override { record("hide"); visible = false; }
  void unminimize() override { record("unminimize"); }
  void focus() override { record("focus"); }
  void minimize() override { record("minimize"); }
  void maximize() override { record("maximize"); maximized = true; }
  void unmaximize() override { record("unmaximize"); maximized = false; }
  void leave_fullscreen() override { record("leave_fullscreen"); fullscreen = false; }
  void start_drag() override { record("start_drag"); }
  // The call is recorded first, then the state and note are stored together under the lock, so
  // is_covered and cover_note read a matching pair.
  void cover(bool on, std::string note_) override {
    record(on ? "cover" : "uncover");
    std::lock_guard l(m_);
    covered = on;
    note = std::move(note_);
  }
  bool is_covered() const {
    std::lock_guard l(m_);
    return covered;
  }
  std::string cover_note() const {
    std::lock_guard l(m_);
    return note;
  }
  std::expected<bool, std::string> is_maximized() const override {
    // While state_unreadable is set, both state queries fail with "no state", whatever the flags
    // hold.
    if (state_unreadable) return std::unexpected("no state");
    return maximized;
  }
  std::expected<bool, std::string> is_fullscreen() const override {
    if (state_unreadable) return std::unexpected("no state");
    return fullscreen;
  }
  bool is_visible() const override { return visible; }
  // The view is a member, so it lives exactly as long as its window.
  platform::WebView& web_view() override { return view; }

  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard l(m_);
    calls_.clear();
  }

  FakeWebView view;
  bool visible = true, maximized = false, fullscreen = false, state_unreadable = false;
  bool covered = false;
  std::string note;

 private:
  void record(const char* what) {
    std::lock_guard l(m_);
    calls_.push_back(what);
  }
  std::string label_;
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

// Stands in for the main thread's queue: what is posted waits for run_pending, unless
// run_posts_inline runs it at once.
class ManualLoop : public platform::EventLoop {
 public:
  // After `ended` the work is refused and dropped; in inline mode it runs outside the lock, so
  // work that posts again does not block on the queue's mutex.
  bool post(std::function<void()> fn) override {
    {
      std::lock_guard l(m_);
      if (ended) return false;
      if (!run_posts_inline) {
        queue_.push_back(std::move(fn));
        return true;
      }
    }
    fn();
    return true;
  }
  // Without set_main_thread, the main thread is the one that constructed the loop.
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Runs what was posted so far (and what that posts), on the calling thread.
  void run_pending() {
    // Items are taken one at a time under the lock and run unlocked, so work posted by a running
    // item is picked up in the same call; work that keeps reposting itself keeps this call from
    // returning.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(m_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::size_t pending() const {
    std::lock_guard l(m_);
    return queue_.size();
  }
  // Throws away what was posted, as a loop that ends does.
  void drop_pending() {
    // `dropped` is declared before the lock, so it is destroyed after the lock is released, and
    // the discarded functions' captures are destroyed without the mutex held.
    std::deque<std::function<void()>> dropped;
    std::lock_guard l(m_);
    dropped.swap(queue_);
  }
  void set_main_thread(std::thread::id id) { main_ = id; }
  bool ended = false;
  // Posted work runs at once on the posting thread: a worker's wait for the main thread is
  // answered without a second thread (set before any work is posted).
  bool run_posts_inline = false;

 private:
  mutable std::mutex m_;
  std::deque<std::function<void()>> queue_;
  std::thread::id main_ = std::this_thread::get_id();
};

// Keeps spawned tasks in order until run_tasks runs them on the calling thread, so nothing runs
// concurrently unless the test supplies a real pool.
class QueuedTasks : public platform::TaskPool {
 public:
  std::expected<void, std::string> spawn(std::function<void()> task) override {
    std::lock_guard l(m_);
    // The refusal is checked first, so a refused task is neither stored nor run.
    if (refusal_) return std::unexpected(*refusal_);
    tasks_.push_back(std::move(task));
    return {};
  }
  // While set, no thread can start: spawn answers this text and keeps nothing.
  void refuse(std::optional<std::string> error) {
    std::lock_guard l(m_);
    refusal_ = std::move(error);
  }
  // Same pattern as run_pending: a task spawned by a running task runs within this same call.
  void run_tasks() {
    for (;;) {
      std::function<void()> t;
      {
        std::lock_guard l(m_);
        if (tasks_.empty()) return;
        t = std::move(tasks_.front());
        tasks_.pop_front();
      }
      t();
    }
  }
  std::size_t pending() const {
    std::lock_guard l(m_);
    return tasks_.size();
  }

 private:
  mutable std::mutex m_;
  std::deque<std::function<void()>> tasks_;
  std::optional<std::string> refusal_;
};

// An empty `dir` is the answer of a system that has no configuration folder.
class FakePaths : public platform::Paths {
 public:
  std::optional<std::filesystem::path> config_dir() const override {
    if (log) log->add("config_dir");
    return dir;
  }
  std::optional<std::filesystem::path> dir;
  CallLog* log = nullptr;
};

class FakeOpener : public platform::UrlOpener {
 public:
  // The URL is recorded even when `fail` is set, so a test sees the attempt as well as its
  // failure.
  std::expected<void, std::string> open(const std::string& url) override {
    std::lock_guard l(m);
    opened.push_back(url);
    if (fail) return std::unexpected("cannot open");
    return {};
  }
  std::mutex m;
  std::vector<std::string> opened;
  bool fail = false;
};

class FakeActivity : public platform::ProcessActivity {
 public:
  // Writes its fields without a lock; only the last call's options and reason are kept.
  void begin(std::uint64_t options_, const std::string& reason_) override {
    if (log) log->add("activity");
    options = options_;
    reason = reason_;
  }
  std::uint64_t options = 0;
  std::string reason;
  CallLog* log = nullptr;
};

class FakeHttp : public platform::HttpTransport {
 public:
  // The request is recorded before the handler runs, and the handler runs with `m` held, so it
  // must not call send on this transport again.
  std::expected<platform::HttpResponse, std::string> send(const platform::HttpRequest& r) override {
    std::lock_guard l(m);
    requests.push_back(r);
    if (handler) return handler(r);
    return std::unexpected("no handler");
  }
  std::mutex m;
  std::vector<platform::HttpRequest> requests;
  std::function<std::expected<platform::HttpResponse, std::string>(const platform::HttpRequest&)>
      handler;
};

class FakeNotifications : public platform::Notifications {
 public:
  // Each registering call logs its entry before taking `m`, keeping the CallLog order the shell
  // used.
  void register_action_type(std::string id, std::vector<platform::BannerAction> a) override {
    if (log) log->add("action_type:" + id);
    std::lock_guard l(m);
    action_types.emplace_back(std::move(id), std::move(a));
  }
  void add_listener(std::function<void(const platform::BannerEvent&)> f) override {
    if (log) log->add("banner_listener");
    std::lock_guard l(m);
    listeners.push_back(std::move(f));
  }
  void set_categories(std::vector<std::pair<std::string, std::vector<platform::BannerAction>>> c) override {
    if (log) {
      std::string names;
      // Category names are joined with commas, so categories "mail" and "chat" log
      // "categories:mail,chat".
      for (const auto& [name, actions] : c) names += (names.empty() ? "" : ",") + name;
      log->add("categories:" + names);
    }
    std::lock_guard l(m);
    categories = std::move(c);
  }
  void set_delegate(std::function<void(const platform::BannerEvent&)> d) override {
    if (log) log->add("banner_delegate");
    std::lock_guard l(m);
    delegate = std::move(d);
  }
  // The banner is recorded even when `fail` makes show fail.
  std::expected<void, std::string> show(const platform::Banner& b) override {
    std::function<void(platform::RichMiss, const std::string&)> fallback;
    {
      std::lock_guard l(m);
      shown.push_back(b);
      if (fail) return std::unexpected("server gone");
      // The fallback is copied under the lock and called after it is released, so a fallback that
      // shows another banner does not block on `m`.
      if (b.rich && rich_miss) fallback = b.fallback;
    }
    // As the adapter does later on its own thread: a rich banner that did not go out.
    if (fallback) fallback(*rich_miss, rich_miss == platform::RichMiss::failed ? "refused" : "");
    return {};
  }
  // What the delegate hears about a rich banner.
  void fire_rich(const platform::BannerEvent& e) {
    // The delegate is copied out before being called, so it may replace itself through
    // set_delegate while it runs.
    std::function<void(const platform::BannerEvent&)> d;
    {
      std::lock_guard l(m);
      d = delegate;
    }
    if (d) d(e);
  }
  bool supports_inline_reply() const override { return inline_reply; }
  void fire(const platform::BannerEvent& e) {
    // Listeners are copied before firing, so a listener that adds another does not block on `m`;
    // one added during a fire first hears the next event.
    std::vector<std::function<void(const platform::BannerEvent&)>> ls;
    {
      std::lock_guard l(m);
      ls = listeners;
    }
    for (auto& f : ls) f(e);
  }
  std::mutex m;
  std::vector<std::pair<std::string, std::vector<platform::BannerAction>>> action_types;
  std::vector<std::function<void(const platform::BannerEvent&)>> listeners;
  std::vector<platform::Banner> shown;
  std::vector<std::pair<std::string, std::vector<platform::BannerAction>>> categories;
  std::function<void(const platform::BannerEvent&)> delegate;
  bool fail = false, inline_reply = false;
  // Rich banners miss this way (none: they go out).
  std::optional<platform::RichMiss> rich_miss;
  CallLog* log = nullptr;
};

class FakeBadge : public platform::Badge {
 public:
  // Every call is recorded in order, nullopt included, so a test can check the whole history of
  // the badge.
  void set_count(std::optional<std::int64_t> c) override {
    std::lock_guard l(m);
    counts.push_back(c);
  }
  std::mutex m;
  std::vector<std::optional<std::int64_t>> counts;
};

class FakeAuthenticator : public platform::Authenticator {
 public:
  // One scripted prompt: an outcome, or a prompt nobody answers (it ends at its deadline on
  // the fake clock), or a prompt that throws.
  struct Step {
    platform::AuthOutcome outcome;
    bool unanswered = false;
    bool throws = false;
  };

  explicit FakeAuthenticator(FakeClock& clock) : clock_(clock) {}
  platform::AuthCapabilities capabilities() override {
    std::lock_guard l(m);
    return caps;
  }
  platform::AuthCapabilities settled_capabilities() override {
    std::lock_guard l(m);
    return settled.value_or(caps);
  }
  // Each prompt records its reason and deadline first; with an empty script the default Step is
  // used, whose default outcome is returned.
  platform::AuthOutcome authenticate(std::string_view reason, platform::MonoTime deadline) override {
    Step step;
    {
      std::lock_guard l(m);
      reasons.emplace_back(reason);
      deadlines.push_back(deadline);
      if (!script.empty()) {
        step = std::move(script.front());
        script.pop_front();
      }
    }
    // The throw comes after the prompt was recorded and the lock released.
    if (step.throws) throw std::runtime_error("the prompt broke");
    if (step.unanswered) {
      // The prompt blocks on the fake clock, so the test has to advance it, or use run_until, past
      // the deadline before this returns timed_out with an empty message.
      clock_.sleep_until(deadline);
      return {platform::AuthOutcome::Kind::timed_out, ""};
    }
    return step.outcome;
  }
  // Adds an answered step; unanswered or throwing steps are pushed onto `script` directly.
  void then(platform::AuthOutcome::Kind kind, std::string message = "") {
    std::lock_guard l(m);
    script.push_back({{kind, std::move(message)}});
  }

  std::mutex m;
  platform::AuthCapabilities caps{true, false};
  // What a question that may wait is answered; none: `caps`.
  std::optional<platform::AuthCapabilities> settled;
  // Prompts beyond the script are cancelled.
  std::deque<Step> script;
  std::vector<std::string> reasons;
  std::vector<platform::MonoTime> deadlines;

 private:
  FakeClock& clock_;
};

// The file work of an update: records what it was asked to do.
class FakeInstaller : public platform::UpdateInstaller {
 public:
  std::string installed_path() const override { return "/opt/velsor/velsor-inbox"; }
  std::expected<void, std::string> can_install() const override {
    std::lock_guard l(m);
    if (cannot_install) return std::unexpected(*cannot_install);
    return {};
  }
  // install repeats the can_install check, which takes and releases `m` on its own before install
  // locks it. The package is recorded only once past that check and before install_error, so a
  // failed install still shows in `installed`.
  std::expected<void, std::string> install(std::string_view package) override {
    if (auto ok = can_install(); !ok) return ok;  // refused again, as a real install is
    std::lock_guard l(m);
    installed.emplace_back(package);
    if (install_error) return std::unexpected(*install_error);
    return {};
  }
  // Each restart attempt is counted, the failing ones too.
  std::expected<void, std::string> restart() override {
    std::lock_guard l(m);
    ++restarts;
    if (restart_error) return std::unexpected(*restart_error);
    return {};
  }
  mutable std::mutex m;
  std::vector<std::string> installed;
  int restarts = 0;
  // `cannot_install`: the refusal of a folder that cannot be written.
  std::optional<std::string> cannot_install, install_error, restart_error;
};

class FakeStatusItem : public platform::StatusItem {
 public:
  // The maps start from the spec's entries and the tooltip from the spec, so a test can read
  // labels and enabled states before any setter runs; icon_changes and label_changes count only
  // later calls.
  explicit FakeStatusItem(platform::StatusItemSpec s, CallLog* log_ = nullptr)
      : spec(std::move(s)), icon(spec.icon), log(log_) {
    for (auto& e : spec.entries) {
      labels[e.id] = e.label;
      enabled[e.id] = e.enabled;
    }
    tooltip = spec.tooltip;
  }
  std::expected<void, std::string> set_icon(const platform::StatusIcon& i) override {
    std::lock_guard l(m);
    icon = i;
    ++icon_changes;
    return {};
  }
  std::expected<void, std::string> set_title(const std::optional<std::string>& t) override {
    std::lock_guard l(m);
    title = t;
    return {};
  }
  std::expected<void, std::string> set_tooltip(const std::string& t) override {
    std::lock_guard l(m);
    tooltip = t;
    return {};
  }
  std::expected<void, std::string> set_entry_label(const std::string& id,
                                                    const std::string& label) override {
    std::lock_guard l(m);
    labels[id] = label;
    ++label_changes;
    return {};
  }
  // Only enabled changes reach the call log, as "status_item.enabled:id=on" or "=off", and the
  // entry is added before `m` is taken.
  std::expected<void, std::string> set_entry_enabled(const std::string& id, bool on) override {
    if (log) log->add("status_item.enabled:" + id + (on ? "=on" : "=off"));
    std::lock_guard l(m);
    enabled[id] = on;
    return {};
  }
  std::mutex m;
  platform::StatusItemSpec spec;
  platform::StatusIcon icon;
  std::optional<std::string> title;
  std::string tooltip;
  std::map<std::string, std::string> labels;
  std::map<std::string, bool> enabled;
  int icon_changes = 0, label_changes = 0;
  CallLog* log = nullptr;
};

// A sound server whose answer the test sets.
class FakeAudio : public platform::AudioServer {
 public:
  // Each probe records the deadline it was given and answers the same preset `answer`.
  platform::AudioProbe probe(std::chrono::milliseconds deadline) override {
    std::lock_guard l(m);
    deadlines.push_back(deadline);
    return answer;
  }
  // Each attempt is counted, even one that fails with settings_error.
  std::expected<void, std::string> open_sound_settings() override {
    std::lock_guard l(m);
    ++settings_opened;
    if (settings_error) return std::unexpected(*settings_error);
    return {};
  }
  std::mutex m;
  platform::AudioProbe answer{platform::AudioProbe::Server::answered, true, true};
  std::vector<std::chrono::milliseconds> deadlines;
  int settings_opened = 0;
  std::optional<std::string> settings_error;
};

}  // namespace fakes

namespace platform {
// Hot keys in failures as the user writes them.
inline void PrintTo(const Hotkey& k, std::ostream* os) {
  *os << (k.control ? "Control+" : "") << (k.alt ? "Alt+" : "") << (k.shift ? "Shift+" : "")
      << (k.super ? "Super+" : "") << k.key;
}
}  // namespace platform

namespace fakes {

class FakeFramework : public platform::Framework {
 public:
  // Paths, activity and notifications log into the shared call_log from the start, and status
  // items get it when created; the other fakes record only into their own lists.
  FakeFramework() {
    fake_paths.log = &call_log;
    fake_activity.log = &call_log;
    fake_notifications.log = &call_log;
  }
  // Each handler is kept so that the test can later play the event it stands for, such as a second
  // launch.
  void add_single_instance(platform::SecondLaunchHandler h) override { log("single_instance"); second_launch = std::move(h); }
  void add_deep_links(std::vector<std::string> s) override {
    std::string joined;
    for (auto& x : s) joined += (joined.empty() ? "" : ",") + x;
    log("deep_links:" + joined);
  }
  void add_url_opener() override { log("url_opener"); }
  void add_notifications() override { log("notifications"); }
  void add_window_state(platform::WindowStateFlags f) override {
    // Each set flag is written with a trailing comma, so size and visible give
    // "window_state:size,visible,".
    log(std::string("window_state:") + (f.size ? "size," : "") + (f.position ? "position," : "") +
        (f.maximized ? "maximized," : "") + (f.fullscreen ? "fullscreen," : "") +
        (f.visible ? "visible," : "") + (f.decorations ? "decorations," : ""));
  }
  void add_hotkeys(platform::HotkeyHandler h) override { log("hotkeys"); hotkey = std::move(h); }
  void add_updater(platform::UpdaterConfig c) override { log("updater"); updater = std::move(c); }
  void on_command(platform::CommandHandler h) override { log("on_command"); command = std::move(h); }
  void on_window_event(platform::WindowEventHandler h) override { log("on_window_event"); window_event = std::move(h); }
  void on_setup(platform::SetupHandler h) override { log("on_setup"); setup = std::move(h); }
  // The config is kept even when build_error makes the build fail.
  std::expected<void, std::string> build(platform::AppConfig c) override {
    log("build");
    config = std::move(c);
    if (build_error) return std::unexpected(*build_error);
    return {};
  }
  // Does not loop: it runs setup on the calling thread, keeps setup's error in setup_error, maps
  // the windows and returns 0 at once, leaving the test to drive loop and tasks.
  int run(platform::RunEventHandler h) override {
    log("run");
    run_event = std::move(h);
    if (setup) {
      auto r = setup();
      if (!r) setup_error = r.error();
    }
    // The window's first map follows the setup step, unless the test holds it back.
    if (!keep_off_screen) put_on_screen();
    return 0;
  }

  platform::EventLoop& loop() override { return main_loop; }
  platform::TaskPool& tasks() override { return real_pool ? *real_pool : pool; }
  // A test that gives the pool real threads and the lock none of its own runs both on them.
  platform::TaskPool& lock_tasks() override {
    // Precedence: real_lock_pool first, then real_pool, then the lock's own queue.
    return real_lock_pool ? *real_lock_pool : real_pool ? *real_pool : lock_pool;
  }
  platform::Clock& clock() override { return fake_clock; }
  platform::Paths& paths() override { return fake_paths; }
  platform::UrlOpener& opener() override { return fake_opener; }
  platform::ProcessActivity& activity() override { return fake_activity; }
  platform::HttpTransport& http() override { return fake_http; }
  platform::Notifications& notifications() override { return fake_notifications; }
  platform::Badge& badge() override { return fake_badge; }
  platform::Authenticator& authenticator() override { return fake_authenticator; }
  void subscribe_deep_links(std::function<void(std::string)> r) override {
    log("subscribe_deep_links");
    deep_link_receiver = std::move(r);
  }
  std::vector<std::string> launch_urls() const override {
    log("launch_urls");
    return launched_with;
  }
  platform::UpdateInstaller& installer() override { return fake_installer; }
  platform::AudioServer& audio() override { return fake_audio; }
  // An unknown label answers nullptr.
  std::shared_ptr<platform::Window> window(std::string_view label) override {
    std::lock_guard l(m_);
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  std::expected<std::shared_ptr<platform::Window>, std::string> create_window(platform::WindowSpec s) override {
    // The call is logged before create_error is checked, so a failed creation still appears in
    // calls().
    log("window:" + s.label);
    if (create_error) return std::unexpected(*create_error);
    auto w = std::make_shared<FakeWindow>(s.label);
    w->view.url = s.url;
    w->covered = s.covered;
    {
      std::lock_guard l(m_);
      // A window with the same label replaces the earlier one in the map.
      windows[s.label] = w;
    }
    // The spec is moved only here, after its label and url were copied into the window.
    specs.push_back(std::move(s));
    return w;
  }
  // Any thread may ask (a stop thread does); the handler runs on the asking thread.
  void request_exit(int code) override {
    {
      std::lock_guard l(exit_m_);
      exit_requests.push_back(code);
    }
    if (run_event) {
      platform::RunEvent e{platform::RunEvent::Kind::exit_requested, code};
      run_event(e);
      std::lock_guard l(exit_m_);
      if (!e.prevent_exit) exits.push_back(code);
    }
  }
  std::size_t exit_request_count() const {
    std::lock_guard l(exit_m_);
    return exit_requests.size();
  }
  std::vector<int> exits_so_far() const {
    std::lock_guard l(exit_m_);
    return exits;
  }

  std::expected<std::shared_ptr<platform::StatusItem>, std::string> create_status_item(
      platform::StatusItemSpec s) override {
    log("status_item:" + s.id);
    // On status_item_error nothing is stored, so status_item and fake_status_item answer nullptr
    // for that id.
    if (status_item_error) return std::unexpected(*status_item_error);
    auto item = std::make_shared<FakeStatusItem>(std::move(s), &call_log);
    std::lock_guard l(m_);
    status_items[item->spec.id] = item;
    return item;
  }
  std::shared_ptr<platform::StatusItem> status_item(std::string_view id) override {
    std::lock_guard l(m_);
    auto it = status_items.find(std::string(id));
    return it == status_items.end() ? nullptr : it->second;
  }
  // Gives the fake's own type for inspection; by default the item whose id is "main".
  std::shared_ptr<FakeStatusItem> fake_status_item(const std::string& id = "main") {
    std::lock_guard l(m_);
    auto it = status_items.find(id);
    return it == status_items.end() ? nullptr : it->second;
  }
  // The item fails when it is shown, after it was created: dropped and its owner told, as the
  // framework does with an item whose showing waits for the window.
  void fail_status_item(const std::string& id, const std::string& error) {
    // An unknown id does nothing; the handler runs after the lock is released, so on_failure may
    // create a replacement item.
    std::shared_ptr<FakeStatusItem> item;
    {
      std::lock_guard l(m_);
      auto it = status_items.find(id);
      if (it == status_items.end()) return;
      item = it->second;
      status_items.erase(it);
    }
    if (item->spec.on_failure) item->spec.on_failure(error);
  }
  std::expected<void, std::string> install_menu_bar(const platform::MenuBar& bar) override {
    log("menu_bar");
    if (menu_bar_error) return std::unexpected(*menu_bar_error);
    menu_bar = bar;
    return {};
  }
  void on_menu_event(std::function<void(const std::string&)> h) override {
    log("menu_event");
    menu_event = std::move(h);
  }
  std::expected<void, std::string> register_hotkey(const platform::Hotkey& k,
                                                   platform::HotkeyRefused refused) override {
    log("register_hotkey");
    // The key and its refusal handler are stored even when hotkey_error fails the call, so
    // hotkey_refused[i] always belongs to registered_hotkeys[i].
    registered_hotkeys.push_back(k);
    hotkey_refused.push_back(std::move(refused));
    if (hotkey_error) return std::unexpected(*hotkey_error);
    return {};
  }
  void when_on_screen(std::function<void()> work) override {
    log("when_on_screen");
    // Once on screen, work runs at once on the caller's thread; before that it waits for
    // put_on_screen.
    if (on_screen) return work();
    held_for_screen.push_back(std::move(work));
  }
  // The windows are on screen: what waited for that runs, in the order it was handed over.
  void put_on_screen() {
    on_screen = true;
    // on_screen is set before the held work runs, and std::exchange empties the list first, so
    // work handed over meanwhile runs at once instead of being held.
    for (auto& work : std::exchange(held_for_screen, {})) work();
  }
  std::expected<void, std::string> provide_services(platform::HandOverHandler h) override {
    log("services");
    services = std::move(h);
    return {};
  }

  // The main window as the fake created it.
  std::shared_ptr<FakeWindow> main_window() {
    // Every window in the map is a FakeWindow made by create_window or add_window, so the cast
    // matches the object; with no "main" window this is null.
    return std::static_pointer_cast<FakeWindow>(window("main"));
  }
  // Adds a window without going through the shell (for module tests).
  std::shared_ptr<FakeWindow> add_window(const std::string& label, std::string url) {
    // Unlike create_window, this writes nothing to the call log and creates no spec, and it
    // replaces any window of the same label.
    auto w = std::make_shared<FakeWindow>(label);
    w->view.url = std::move(url);
    std::lock_guard l(m_);
    windows[label] = w;
    return w;
  }

  // Everything the shell asked of the framework and its services, in order.
  std::vector<std::string> calls() const { return call_log.entries(); }
  // Mutable so that const members such as launch_urls can still log.
  mutable CallLog call_log;
  platform::SecondLaunchHandler second_launch;
  std::function<void(std::string)> deep_link_receiver;
  std::vector<std::string> launched_with;
  platform::HotkeyHandler hotkey;
  platform::UpdaterConfig updater;
  platform::CommandHandler command;
  platform::WindowEventHandler window_event;
  platform::SetupHandler setup;
  platform::RunEventHandler run_event;
  platform::AppConfig config;
  std::optional<std::string> build_error, create_error, setup_error;
  std::optional<std::string> status_item_error, menu_bar_error, hotkey_error;
  std::optional<platform::MenuBar> menu_bar;
  std::function<void(const std::string&)> menu_event;
  std::vector<platform::Hotkey> registered_hotkeys;
  // Beside each registered key: how the test tells that the grab was refused.
  std::vector<platform::HotkeyRefused> hotkey_refused;
  // on_screen becomes true only in put_on_screen; keep_off_screen stops run from calling it.
  bool keep_off_screen = false, on_screen = false;
  std::vector<std::function<void()>> held_for_screen;
  platform::HandOverHandler services;
  std::vector<platform::WindowSpec> specs;
  std::vector<int> exit_requests, exits;

  ManualLoop main_loop;
  QueuedTasks pool;
  QueuedTasks lock_pool;
  // Pools of real threads in place of the queues (set before the application handle is made).
  platform::TaskPool* real_pool = nullptr;
  platform::TaskPool* real_lock_pool = nullptr;
  FakeClock fake_clock;
  FakePaths fake_paths;
  FakeOpener fake_opener;
  FakeActivity fake_activity;
  FakeHttp fake_http;
  FakeNotifications fake_notifications;
  FakeInstaller fake_installer;
  FakeBadge fake_badge;
  FakeAuthenticator fake_authenticator{fake_clock};
  FakeAudio fake_audio;

 private:
  void log(std::string s) const { call_log.add(std::move(s)); }
  // Guards only `windows` and `status_items`; the handler fields and lists like `specs` are
  // written without it.
  std::mutex m_;
  // Guards only exit_requests and exits, which request_exit may write from any thread.
  mutable std::mutex exit_m_;
  std::map<std::string, std::shared_ptr<platform::Window>> windows;
  std::map<std::string, std::shared_ptr<FakeStatusItem>> status_items;
};

}  // namespace fakes

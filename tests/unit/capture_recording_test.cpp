// A recording from the page's start to its outcome, against a fake sound server, a fake upload
// and the fake clock: the start's checks in their order, the sources and their failures, the
// capture loop's endings and what the user is told.
#include "capture/recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <new>
#include <system_error>
#include <thread>

#include "bridge/bridge.h"
#include "capture/commands.h"
#include "core/thread.h"
#include "fakes/fake_framework.h"
#include "fakes/wait.h"
#include "http/http.h"
#include "manifest/manifest.h"

namespace {

using namespace std::chrono_literals;
using capture::Outcome;
using capture::upload::UploadError;

// Who opened and stopped what, in order.
struct Log {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard l(m);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard l(m);
    return std::exchange(lines, {});
  }
};

class FakeStream : public platform::AudioStream {
 public:
  FakeStream(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~FakeStream() override { log_.add("stop " + name_); }

 private:
  Log& log_;
  std::string name_;
};

// What the fake server answers; every step can fail.
struct ServerScript {
  std::optional<std::string> connect_error;
  std::expected<bool, std::string> has_output = true;
  std::optional<platform::StreamError> system_error;
  std::expected<std::optional<platform::InputDevice>, std::string> input =
      std::optional<platform::InputDevice>(platform::InputDevice{48'000, 2, platform::SampleFormat::Float32, "mic", false});
  std::optional<platform::StreamError> mic_error;
  // Set: the connection waits for it before it answers.
  std::shared_future<void> hold;
  // Set: thrown by the connection, or by the system stream's opening, in place of an answer.
  std::exception_ptr connect_throws, system_throws;
  // The error callbacks the streams were opened with, for the test to call.
  struct Given {
    std::mutex m;
    std::function<void(const std::string&)> system_error, mic_error;
  };
  std::shared_ptr<Given> given = std::make_shared<Given>();
};

class FakeServer : public platform::CaptureServer {
 public:
  FakeServer(const ServerScript& s, Log& log) : s_(s), log_(log) {}
  ~FakeServer() override { log_.add("disconnect"); }
  std::expected<bool, std::string> has_default_output() override { return s_.has_output; }
  std::expected<std::unique_ptr<platform::AudioStream>, platform::StreamError> open_system(
      platform::SystemCallbacks callbacks) override {
    if (s_.system_throws) std::rethrow_exception(s_.system_throws);
    if (s_.system_error) return std::unexpected(*s_.system_error);
    log_.add("open system");
    std::lock_guard l(s_.given->m);
    s_.given->system_error = std::move(callbacks.on_error);
    return std::make_unique<FakeStream>(log_, "system");
  }
  std::expected<std::optional<platform::InputDevice>, std::string> default_input() override { return s_.input; }
  std::expected<std::unique_ptr<platform::AudioStream>, platform::StreamError> open_mic(
      const platform::InputDevice&, platform::MicCallbacks callbacks) override {
    if (s_.mic_error) return std::unexpected(*s_.mic_error);
    log_.add("open mic");
    std::lock_guard l(s_.given->m);
    s_.given->mic_error = std::move(callbacks.on_error);
    return std::make_unique<FakeStream>(log_, "mic");
  }

 private:
  ServerScript s_;
  Log& log_;
};

// The upload as the loop drives it; every answer is the test's.
class FakeApi : public capture::upload::Api {
 public:
  capture::upload::Outcome put_piece(std::uint64_t index, const std::vector<std::uint8_t>& wav) override {
    std::unique_lock l(m);
    released.wait(l, [&] { return !stalled; });
    puts.emplace_back(index, (wav.size() - 44) / 2);
    if (put_error) return std::unexpected(*put_error);
    return {};
  }
  capture::upload::Outcome finish() override {
    std::lock_guard l(m);
    ++finishes;
    if (finish_errors > 0) {
      --finish_errors;
      return std::unexpected(finish_error);
    }
    return {};
  }
  void delete_meeting() override {
    std::lock_guard l(m);
    ++deletes;
  }
  void release() {
    std::lock_guard l(m);
    stalled = false;
    released.notify_all();
  }

  std::mutex m;
  std::condition_variable released;
  bool stalled = false;
  std::vector<std::pair<std::uint64_t, std::size_t>> puts;  // index, samples
  std::optional<UploadError> put_error;
  int finish_errors = 0;
  UploadError finish_error = UploadError::transient("The server answered 503.");
  int finishes = 0;
  int deletes = 0;
};

class RecordingTest : public ::testing::Test {
 public:
  RecordingTest() {
    // The test thread plays a worker; posted work runs as if the main thread took it.
    fw.main_loop.set_main_thread(std::thread::id());
    fw.main_loop.run_posts_inline = true;
    window = fw.add_window("main", http::service_origin() + "/inbox");
    window->view.cookies["ardel_sid"] = "s3cret";
    manifest::attach(app, std::make_shared<manifest::AppManifest>(
                              manifest::build_for(http::service_origin(), "key")));
    app.manage<bridge::Bridge>("Bridge");
    app.manage<capture::CaptureState>("capture::CaptureState");
    app.keep(std::make_shared<capture::Platform>(capture::Platform{
        [this](std::chrono::milliseconds deadline)
            -> std::expected<std::unique_ptr<platform::CaptureServer>, std::string> {
          {
            std::lock_guard l(labels_m);
            deadlines.push_back(deadline);
          }
          if (script.hold.valid()) script.hold.wait();
          if (script.connect_throws) std::rethrow_exception(script.connect_throws);
          if (script.connect_error) return std::unexpected(*script.connect_error);
          return std::make_unique<FakeServer>(script, log);
        },
        [this](core::App&, std::optional<std::string> label) {
          std::lock_guard l(labels_m);
          labels.push_back(label);
          if (label && label == throw_on_label) {
            thrown = true;
            throw std::runtime_error("the status item is gone");
          }
        },
        [this](std::function<void()> body) {
          if (thread_fails) std::rethrow_exception(thread_fails);
          std::thread(std::move(body)).detach();
        }}));
  }

  // A recording's thread that is still running would outlive the world it uses: the run ends
  // here instead, once a wait has said what it waited for (and without a second wait after one
  // that ran out).
  ~RecordingTest() override {
    try {
      if (!stuck) end_any_recording();
    } catch (const fakes::AwaitTimedOut&) {
    }
    if (!stuck) return;
    std::fprintf(stderr, "a recording's thread outlives its test; ending the run\n");
    std::_Exit(1);
  }

  // A wait for the recording's threads; one that runs out marks the test stuck.
  template <class Done>
  void wait_for_threads(Done&& done, std::string_view what) {
    try {
      fakes::wait_until(std::forward<Done>(done), what);
    } catch (const fakes::AwaitTimedOut&) {
      stuck = true;
      throw;
    }
  }
  // The same, letting time pass from one sleep of the threads to the next.
  template <class Done>
  void run_threads_until(Done&& done, std::string_view what) {
    try {
      fw.fake_clock.run_until(std::forward<Done>(done), what);
    } catch (const fakes::AwaitTimedOut&) {
      stuck = true;
      throw;
    }
  }

  capture::CaptureState& state() { return *app.state<capture::CaptureState>(); }

  static capture::StartRequest request(bool system = true, bool mic = true, std::string id = "m-1") {
    return capture::StartRequest{std::move(id), std::nullopt, system, mic};
  }

  // Drives the fake clock until the running recording has ended and stored its outcome.
  // The recording thread's last act is the page event, so once it is there the thread is done.
  void end_any_recording(capture::Reason reason = capture::Reason::page()) {
    if (!capture::is_active(app)) return;
    if (auto shared = capture::session_shared(app)) shared->end(reason);
    until_ended();
    window->view.take_events();
  }
  void until_ended() {
    run_threads_until([&] { return !capture::is_active(app); }, "the recording to end and clear its session");
    wait_for_threads(
        [&] {
          std::lock_guard l(window->view.m);
          return std::ranges::any_of(window->view.pending,
                                     [](const auto& p) { return p.first.find("\"capture\"") != std::string::npos; });
        },
        "the recording's \"capture\" page event");
  }
  // Waits for a start that runs on a thread of its own, moving the clock for its looks at the
  // session.
  template <class Answer>
  auto answer_of(Answer& answer) {
    fw.fake_clock.run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, "the start's answer");
    return answer.get();
  }

  std::size_t connections() {
    std::lock_guard l(labels_m);
    return deadlines.size();
  }
  std::vector<std::optional<std::string>> labels_seen() {
    std::lock_guard l(labels_m);
    return labels;
  }

  fakes::FakeFramework fw;
  core::App app{fw};
  std::shared_ptr<fakes::FakeWindow> window;
  ServerScript script;
  Log log;
  std::vector<std::chrono::milliseconds> deadlines;
  std::mutex labels_m;
  std::vector<std::optional<std::string>> labels;
  std::optional<std::string> throw_on_label;  // under labels_m
  std::atomic<bool> thrown{false};            // the label's failure was thrown
  std::exception_ptr thread_fails;            // thrown in place of starting the recording's thread
  bool stuck = false;                         // a wait for the recording's threads ran out
};

// The start's checks answer in this order; the first that fails gives its text.
TEST_F(RecordingTest, TheStartsChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(RecordingTest&)> arrange;
    capture::StartRequest req;
    std::optional<std::string> answer;  // none: the recording starts
  };
  const std::string allowed64 = "Ab-_09" + std::string(58, 'z');
  const std::vector<Case> cases = {
      {"no source, even with a bad id", {}, request(false, false, ""), std::string(capture::NO_AUDIO)},
      {"empty id", {}, request(true, true, ""), std::string(capture::BAD_MEETING_ID)},
      {"a space", {}, request(true, true, "a b"), std::string(capture::BAD_MEETING_ID)},
      {"an accented letter", {}, request(true, true, "caf\xc3\xa9"), std::string(capture::BAD_MEETING_ID)},
      {"a slash", {}, request(true, true, "a/b"), std::string(capture::BAD_MEETING_ID)},
      {"65 characters", {}, request(true, true, allowed64 + "z"), std::string(capture::BAD_MEETING_ID)},
      {"not showing the service",
       [](RecordingTest& t) { t.window->view.url = "https://elsewhere.example/"; },
       request(), std::string(capture::NOT_SHOWING)},
      {"signed out", [](RecordingTest& t) { t.window->view.cookies.clear(); }, request(),
       std::string(capture::SIGNED_OUT_START)},
      {"no sound server, microphone only",
       [](RecordingTest& t) { t.fw.fake_audio.answer = {platform::AudioProbe::Server::absent, false, false}; },
       request(false, true), std::string(capture::UNSUPPORTED)},
      {"already running",
       [](RecordingTest& t) {
         t.state().session.with_locked([](auto& s) {
           s = capture::Session{"other", std::make_shared<capture::Shared>(), true, false};
         });
       },
       request(), std::string(capture::ALREADY_RUNNING)},
      {"64 allowed characters", {}, request(true, true, allowed64), std::nullopt},
      {"microphone only", {}, request(false, true), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each row, with an outcome left from an earlier recording.
    window->view.url = http::service_origin() + "/inbox";
    window->view.cookies["ardel_sid"] = "s3cret";
    fw.fake_audio.answer = {platform::AudioProbe::Server::answered, true, true};
    state().session.with_locked([](auto& s) { s.reset(); });
    const Outcome before{"earlier", 3, true, std::nullopt};
    state().last.with_locked([&](auto& l) { l = before; });
    if (c.arrange) c.arrange(*this);

    auto answer = capture::meeting_capture_start(app, c.req);
    if (c.answer) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.answer);
      EXPECT_EQ(state().last.snapshot(), before);  // a refused start changes nothing
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(capture::is_active(app));
    EXPECT_EQ(state().last.snapshot(), std::nullopt);
    EXPECT_EQ(labels_seen().back(), std::optional<std::string>("0:00"));
    end_any_recording();
  }
}

TEST_F(RecordingTest, TheTimeLimitFromMaxMinutes) {
  for (auto [minutes, ms] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
           {std::nullopt, 5'400'000}, {0, 60'000}, {1, 60'000}, {600, 36'000'000}, {601, 36'000'000}, {10'000, 36'000'000}}) {
    EXPECT_EQ(capture::time_limit_ms(minutes), ms);
  }
}

TEST_F(RecordingTest, OfTwoStartsAtOnceOneWins) {
  std::promise<void> go;
  script.hold = go.get_future().share();  // both reach the sources' wait before either finishes
  auto a = std::async(std::launch::async, [&] { return capture::meeting_capture_start(app, request()); });
  auto b = std::async(std::launch::async, [&] { return capture::meeting_capture_start(app, request()); });
  // The loser answers without waiting for any source.
  std::optional<std::expected<void, std::string>> first;
  fakes::wait_until(
      [&] {
        for (auto* f : {&a, &b})
          if (f->wait_for(0s) == std::future_status::ready) first = f->get();
        return first.has_value();
      },
      "the losing start's answer");
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error(), capture::ALREADY_RUNNING);
  go.set_value();
  const auto second = fakes::settled(a.valid() ? a : b, "the winning start's answer");
  EXPECT_TRUE(second) << second.error();
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(deadlines, std::vector<std::chrono::milliseconds>{capture::SERVER_DEADLINE});
}

// Each way the sources can fail, with what stays open afterwards: nothing.
TEST_F(RecordingTest, ASourceThatFailsAnswersItsTextAndLeavesNothingOpen) {
  using Stage = platform::StreamError::Stage;
  struct Case {
    const char* name;
    std::function<void(ServerScript&)> arrange;
    bool system, mic;
    std::string answer;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"server unreachable", [](ServerScript& s) { s.connect_error = "Connection refused"; }, true, true,
       "Screen & System Audio Recording isn't allowed yet: Connection refused", {}},
      {"server unreachable, microphone only", [](ServerScript& s) { s.connect_error = "Connection refused"; }, false,
       true, "The microphone can't be read: Connection refused", {}},
      {"no default output", [](ServerScript& s) { s.has_output = false; }, true, true,
       "No display was found to attach the audio capture to.", {"disconnect"}},
      {"system stream not made", [](ServerScript& s) { s.system_error = {Stage::Create, "No such entity"}; }, true,
       false, "The audio output could not be attached: No such entity", {"disconnect"}},
      {"system stream not started", [](ServerScript& s) { s.system_error = {Stage::Start, "Timeout"}; }, true, false,
       "System audio could not be started: Timeout", {"disconnect"}},
      {"no default input", [](ServerScript& s) { s.input = std::optional<platform::InputDevice>(); }, false, true,
       "No microphone was found.", {"disconnect"}},
      {"the default input is a monitor",
       [](ServerScript& s) {
         s.input = std::optional<platform::InputDevice>(
             platform::InputDevice{44'100, 2, platform::SampleFormat::Int16, "speakers.monitor", true});
       },
       false, true, "No microphone was found.", {"disconnect"}},
      {"the microphone fails to open after the system stream started",
       [](ServerScript& s) { s.mic_error = {Stage::Create, "Invalid argument"}; }, true, true,
       "The microphone could not be opened: Invalid argument", {"open system", "stop system", "disconnect"}},
      {"the microphone fails to start", [](ServerScript& s) { s.mic_error = {Stage::Start, "Entity killed"}; }, false,
       true, "The microphone could not be started: Entity killed", {"disconnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = ServerScript{};
    c.arrange(script);
    const Outcome before{"earlier", 1, true, std::nullopt};
    state().last.with_locked([&](auto& l) { l = before; });
    auto answer = capture::meeting_capture_start(app, request(c.system, c.mic));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer);
    EXPECT_EQ(log.take(), c.log);
    EXPECT_EQ(capture::status(app).phase, "idle");  // at once: the session went before the answer
    EXPECT_TRUE(fw.fake_notifications.shown.empty());
  }
}

TEST_F(RecordingTest, SourcesThatStartTooLateEndTheRecordingOnceTheyDo) {
  std::promise<void> go;
  script.hold = go.get_future().share();
  auto answer = std::async(std::launch::async, [&] { return capture::meeting_capture_start(app, request()); });
  fakes::wait_until([&] { return connections() > 0; }, "the recording's thread to ask for the sound server");
  fw.fake_clock.advance(capture::START_WAIT);
  ASSERT_EQ(answer.get().error(), capture::LATE_START_ANSWER);
  EXPECT_EQ(capture::status(app).phase, "finishing");
  go.set_value();
  end_any_recording();
  const auto outcome = state().last.snapshot();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (Outcome{"m-1", 0, false, std::string(capture::LATE_START)}));
  ASSERT_EQ(fw.fake_notifications.shown.size(), 1u);
  EXPECT_EQ(fw.fake_notifications.shown[0].title, "Meeting recording stopped");
  EXPECT_EQ(fw.fake_notifications.shown[0].body, capture::LATE_START);
}

// A stream that the server ends while recording: the recording goes on and the page is told
// which source failed.
TEST_F(RecordingTest, AStreamsErrorBecomesTheWarningOfItsSource) {
  ASSERT_TRUE(capture::meeting_capture_start(app, request()));
  std::function<void(const std::string&)> system_error, mic_error;
  {
    std::lock_guard l(script.given->m);
    system_error = script.given->system_error;
    mic_error = script.given->mic_error;
  }
  ASSERT_TRUE(system_error && mic_error);
  system_error("the sound server ended the stream");
  EXPECT_EQ(capture::status(app).warning, "System audio reported a problem: the sound server ended the stream");
  mic_error("the microphone was removed");
  EXPECT_EQ(capture::status(app).warning, "The microphone reported a problem: the microphone was removed");
  EXPECT_EQ(capture::status(app).phase, "recording");
}

// An exception on the recording's thread ends the recording as an error does, so that the next
// start, a stop or a quit does not wait for a session that nobody clears.
TEST_F(RecordingTest, AFailureOnTheRecordingsThreadEndsTheRecordingAsAnError) {
  static std::atomic<int> guarded{0};
  guarded = 0;
  core::set_failure_hook([] { ++guarded; });
  {
    std::lock_guard l(labels_m);
    throw_on_label = "0:01";
  }
  ASSERT_TRUE(capture::meeting_capture_start(app, request()));
  // One tick at a time, each once the loop sleeps again, so that the label after "0:00" is
  // "0:01"; until the thread's guard has run, which is the last thing it does.
  run_threads_until([&] { return guarded.load() > 0; }, "the recording's thread to fail and reach its guard");
  core::set_failure_hook(nullptr);
  EXPECT_FALSE(capture::is_active(app));
  EXPECT_EQ(state().last.snapshot(), (Outcome{"m-1", 0, false, "the status item is gone"}));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"open system", "open mic", "stop system", "stop mic", "disconnect"}));
  ASSERT_EQ(fw.fake_notifications.shown.size(), 1u);
  EXPECT_EQ(fw.fake_notifications.shown[0].title, "Meeting recording stopped");
  EXPECT_EQ(fw.fake_notifications.shown[0].body, "the status item is gone");
  EXPECT_EQ(window->view.take_events(), (std::vector<nlohmann::json>{{{"phase", "done"}, {"type", "capture"}}}));
  // A session left behind would hold the teardown's wait for ever.
  state().session.with_locked([](auto& s) { s.reset(); });

  {
    std::lock_guard l(labels_m);
    throw_on_label.reset();
  }
  EXPECT_TRUE(capture::meeting_capture_start(app, request()));
}

// Sources that throw before they answer (no memory, a thread of the sound server's that cannot
// be made): the start fails with the failure's text and leaves no session behind, so the next
// start is accepted at once.
TEST_F(RecordingTest, AStartWhoseSourcesThrowFailsWithItsTextAndTheNextStartIsAccepted) {
  struct Case {
    const char* name;
    std::function<void(ServerScript&)> arrange;
    std::string answer;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"no memory for the connection",
       [](ServerScript& s) { s.connect_throws = std::make_exception_ptr(std::bad_alloc()); }, "std::bad_alloc", {}},
      {"no thread for the system stream",
       [](ServerScript& s) {
         s.system_throws = std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category()));
       },
       std::system_error(EAGAIN, std::generic_category()).what(), {"disconnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = ServerScript{};
    c.arrange(script);
    state().last.with_locked([](auto& l) { l = Outcome{"earlier", 1, true, std::nullopt}; });
    auto started = std::async(std::launch::async, [&] { return capture::meeting_capture_start(app, request()); });
    const auto answer = answer_of(started);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer);
    EXPECT_EQ(log.take(), c.log);
    EXPECT_EQ(capture::status(app).phase, "idle");
    EXPECT_TRUE(fw.fake_notifications.shown.empty());

    script = ServerScript{};
    auto next = std::async(std::launch::async, [&] { return capture::meeting_capture_start(app, request()); });
    const auto again = answer_of(next);
    EXPECT_TRUE(again) << again.error();
    if (again)
      end_any_recording();
    else  // the session left behind would hold the tear-down
      state().session.with_locked([](auto& s) { s.reset(); });
    log.take();
  }
}

// No thread for the recording at all: a failed start that says why on stderr, the earlier
// outcome still showing, and nothing left that a later start would find.
TEST_F(RecordingTest, AStartWhoseThreadCannotBeMadeFailsAndSaysSo) {
  const std::pair<std::exception_ptr, std::string> failures[] = {
      {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category())),
       std::system_error(EAGAIN, std::generic_category()).what()},
      {std::make_exception_ptr(std::bad_alloc()), "std::bad_alloc"},
  };
  for (const auto& [failure, text] : failures) {
    SCOPED_TRACE(text);
    const Outcome before{"earlier", 2, true, std::nullopt};
    state().last.with_locked([&](auto& l) { l = before; });
    thread_fails = failure;
    ::testing::internal::CaptureStderr();
    std::optional<std::expected<void, std::string>> answer;
    try {
      answer = capture::meeting_capture_start(app, request());
    } catch (...) {
      state().session.with_locked([](auto& s) { s.reset(); });  // it would hold the tear-down
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << "the start threw";
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), text);
    EXPECT_EQ(said, "could not start the thread meeting-capture: " + text + "\n");
    EXPECT_FALSE(capture::is_active(app));
    EXPECT_EQ(state().last.snapshot(), before);
    EXPECT_EQ(connections(), 0u);

    thread_fails = nullptr;
    const auto next = capture::meeting_capture_start(app, request());
    EXPECT_TRUE(next) << next.error();
    end_any_recording();
    std::lock_guard l(labels_m);
    deadlines.clear();
  }
}

// A failure on the recording's thread while a piece is still being sent: the status says
// "finishing" from the failure on, not "recording" with the time standing still while the
// worker works through what waits.
TEST_F(RecordingTest, AFailureOnTheRecordingsThreadSaysFinishingWhileTheUploadDrains) {
  // The service holds every answer until the gate opens; it opens however the test ends, so
  // that the tear-down can end the recording.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
      std::lock_guard l(m);
      open = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  fw.fake_http.handler = [gate](const platform::HttpRequest&) -> std::expected<platform::HttpResponse, std::string> {
    std::unique_lock l(gate->m);
    gate->cv.wait(l, [&] { return gate->open; });
    return platform::HttpResponse{200, {}, std::string("{}")};
  };
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->release(); }
  } opener{gate};
  {
    std::lock_guard l(labels_m);
    throw_on_label = "1:01";  // a second after piece 0 went to the worker, which the service holds
  }
  ASSERT_TRUE(capture::meeting_capture_start(app, request()));
  fw.fake_clock.run_until([&] { return thrown.load(); }, "the label of 1:01 to fail on the recording's thread");
  fakes::wait_until([&] { return capture::status(app).phase == "finishing"; },
                    "the status to say finishing once the recording's thread failed");
  EXPECT_EQ(capture::status(app).queued, 1u);  // the worker still has piece 0

  gate->release();
  until_ended();
  EXPECT_EQ(state().last.snapshot(), (Outcome{"m-1", 1, false, "the status item is gone"}));
  EXPECT_EQ(capture::status(app).phase, "done");
}

// The capture loop on its own thread, fed and paced by the test.
class LoopTest : public RecordingTest {
 protected:
  // A loop that a failed test left running is ended as finish() ends it; one that cannot be
  // (a join that never returns) ends the run, which the wait has already explained.
  ~LoopTest() override {
    if (!thread.joinable()) return;
    try {
      api->release();
      if (!stuck) finish();
    } catch (const fakes::AwaitTimedOut&) {
    }
    if (thread.joinable()) {
      std::fprintf(stderr, "the capture loop outlives its test; ending the run\n");
      std::_Exit(1);
    }
  }

  void start(std::uint64_t limit_ms = 5'400'000) {
    auto [sys_tx, sys_rx] = capture::make_channel<capture::SampleBatch>();
    auto [mic_tx, mic_rx] = capture::make_channel<capture::SampleBatch>();
    system = std::move(sys_tx);
    mic = std::move(mic_tx);
    in.shared = shared;
    in.api = api;
    in.meeting_id = "m-1";
    in.limit_ms = limit_ms;
    ticks_ = fw.fake_clock.entered();
    thread = std::thread([this, sys_rx = std::move(sys_rx), mic_rx = std::move(mic_rx)]() mutable {
      outcome = capture::capture_loop(app, in, capture::OpenedSources{{}, std::move(sys_rx), std::move(mic_rx)});
      returned = true;
    });
  }
  // One tick: the loop has come round to its next sleep, and the clock moves past it.
  void tick(std::uint64_t n = 1) {
    for (std::uint64_t i = 0; i < n; ++i) {
      fw.fake_clock.await_entered(++ticks_);
      fw.fake_clock.advance(100ms);
    }
  }
  // The loop has finished the last tick it was given and sleeps again.
  void settle() { fw.fake_clock.await_entered(ticks_ + 1); }
  void feed_mic(float level, int n_ticks) {
    for (int i = 0; i < n_ticks; ++i) {
      mic.send(capture::SampleBatch(1'600, level));
      tick();
    }
  }
  // The loop ends by itself or with `reason`; every later sleep (retries) passes at once.
  // `each_turn` runs on every turn of the wait, for a test that acts while the end is under way.
  Outcome finish(std::optional<capture::Reason> reason = capture::Reason::page(),
                 const std::function<void()>& each_turn = {}) {
    if (reason) shared->end(*reason);
    const auto from = fw.fake_clock.now();
    run_threads_until(
        [&] {
          if (each_turn) each_turn();
          return returned.load();
        },
        "the capture loop to return its outcome");
    waited = fw.fake_clock.now() - from;
    thread.join();
    return *outcome;
  }

  // Ticks that the mix runs behind the recorded time.
  static constexpr int LEAD_TICKS = static_cast<int>(capture::LEAD / capture::TICK);

  // A minute recorded, its piece refused by `api`; the loop ends on that failure by itself.
  Outcome a_minute_whose_piece_fails() {
    start();
    feed_mic(0.5f, 600 + LEAD_TICKS);
    // Once the worker has given up on piece 0, the next tick takes its failure and ends.
    settle();
    wait_for_threads([&] { return shared->unsent.load() > 0; }, "the upload worker to give up on piece 0");
    tick();
    return finish(std::nullopt);
  }

  std::shared_ptr<capture::Shared> shared = std::make_shared<capture::Shared>();
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  capture::RecordingInputs in;
  capture::Sender<capture::SampleBatch> system, mic;
  std::thread thread;
  std::optional<Outcome> outcome;
  std::atomic<bool> returned{false};  // the loop has returned its outcome
  std::uint64_t ticks_ = 0;
  platform::MonoClock::duration waited{0};
};

TEST_F(LoopTest, APageStopSendsThePiecesInOrderAndClosesTheMeeting) {
  start();
  feed_mic(0.5f, 650);  // 65 s
  settle();
  EXPECT_EQ(shared->elapsed_ms.load(), 65'000u);
  const Outcome o = finish();
  EXPECT_EQ(o, (Outcome{"m-1", 2, true, std::nullopt}));
  EXPECT_EQ(api->puts, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 960'000}, {1, 80'000}}));
  EXPECT_EQ(api->finishes, 1);
  EXPECT_EQ(api->deletes, 0);
  EXPECT_TRUE(shared->finishing.load());
  EXPECT_EQ(shared->queued.load(), 0u);
}

TEST_F(LoopTest, UnderASecondIsNothingRecorded) {
  start();
  feed_mic(0.5f, 5);
  EXPECT_EQ(finish(), (Outcome{"m-1", 0, false, "Nothing was recorded."}));
  EXPECT_TRUE(api->puts.empty());
  EXPECT_EQ(api->deletes, 1);
}

// What a refused piece does: a notice for the service's caps, an error for the rest.
TEST_F(LoopTest, ARefusedPieceEndsTheRecording) {
  struct Case {
    UploadError error;
    std::optional<std::string> message;
  };
  for (const Case& c : std::vector<Case>{
           {UploadError::rejected("You have used today's recording time.", "daily_cap", 403),
            "You have used today's recording time."},
           {UploadError::rejected("Forbidden", std::nullopt, 403), "The recording could not be sent: Forbidden."},
           {UploadError::rejected("The server answered 404.", std::nullopt, 404),
            "The recording could not be sent: The server answered 404."},
       }) {
    SCOPED_TRACE(c.error.message);
    shared = std::make_shared<capture::Shared>();
    api = std::make_shared<FakeApi>();
    api->put_error = c.error;
    const Outcome o = a_minute_whose_piece_fails();
    // The refused piece never reached the service; the 0.2 s after it is too short to send.
    EXPECT_EQ(o.message, *c.message + " 1 piece of the recording (up to a minute of audio) was not sent.");
    EXPECT_EQ(o.pieces, 0u);
    EXPECT_FALSE(o.saved);
    EXPECT_EQ(api->deletes, 1);
    ASSERT_TRUE(shared->reason());
    EXPECT_EQ(shared->reason()->is_page(), false);
  }
}

TEST_F(LoopTest, TheTimeLimitSavesTheRecordingWithItsNotice) {
  start(60'000);
  feed_mic(0.5f, 600);
  settle();
  EXPECT_TRUE(shared->stop.load());
  const Outcome o = finish(std::nullopt);
  EXPECT_EQ(o, (Outcome{"m-1", 1, true, "That is the 1-minute limit for one meeting, so the recording was saved."}));
  EXPECT_EQ(api->puts.size(), 1u);
}

TEST_F(LoopTest, AStalledUploadFillsThePiecesChannelAndTheRecordingSaysAudioWasLost) {
  api->stalled = true;
  start();
  // The worker holds piece 0; 20 more wait in the channel; piece 21 finds no room.
  feed_mic(0.2f, 600 * 22 + LEAD_TICKS);
  settle();
  EXPECT_TRUE(shared->stop.load());
  EXPECT_EQ(shared->queued.load(), 21u);
  api->release();
  const Outcome o = finish(std::nullopt);
  EXPECT_EQ(o.pieces, 21u);
  EXPECT_TRUE(o.saved);
  // Not the promise that the recording was saved up to here: the refused minute is gone.
  EXPECT_EQ(o.message, "The connection is too slow to keep up: the last minute of audio could not be sent.");
}

TEST_F(LoopTest, AFullChannelIsToldEvenWhenTheTailAndTheCloseFailToo) {
  api->stalled = true;
  api->finish_errors = 3;
  start();
  feed_mic(0.2f, 600 * 22 - 1);
  // The last tick covers half a second: piece 21 finds no room, and 6,400 samples after it
  // are left for the last piece.
  mic.send(capture::SampleBatch(8'000, 0.2f));
  fw.fake_clock.await_entered(++ticks_);
  fw.fake_clock.advance(500ms);
  settle();
  EXPECT_TRUE(shared->stop.load());
  // The last piece finds the channel still full; only then does the upload move again.
  const Outcome o = finish(std::nullopt, [&] {
    if (shared->warning() == std::optional<std::string>(capture::LAST_SECONDS_LOST)) api->release();
  });
  EXPECT_EQ(o, (Outcome{"m-1", 21, false,
                        "The recording was sent but could not be closed: The server answered 503. Open Meetings and "
                        "press Try again. The connection is too slow to keep up: the last minute of audio could not "
                        "be sent. The last seconds could not be sent."}));
}

TEST_F(LoopTest, NoAcceptedPieceIsNeverToldAsSaved) {
  // An earlier try of piece 0 went unanswered, so the service may hold it: the meeting is
  // closed rather than dropped, but nothing is known to be saved.
  shared->maybe_sent = true;
  api->put_error = UploadError::rejected("Forbidden", std::nullopt, 403);
  const Outcome o = a_minute_whose_piece_fails();
  EXPECT_EQ(api->finishes, 1);
  EXPECT_EQ(api->deletes, 0);
  EXPECT_EQ(o, (Outcome{"m-1", 0, false,
                        "The recording could not be sent: Forbidden. 1 piece of the recording (up to a minute of "
                        "audio) was not sent."}));
}

TEST_F(LoopTest, ACloseThatKeepsFailingIsToldWithOneFullStop) {
  api->finish_errors = 3;
  start();
  feed_mic(0.5f, 20);
  const Outcome o = finish();
  EXPECT_EQ(api->finishes, 3);
  EXPECT_GE(waited, 6s);  // 2 s and 4 s between the three tries
  EXPECT_EQ(o, (Outcome{"m-1", 1, false,
                        "The recording was sent but could not be closed: The server answered 503. Open Meetings and "
                        "press Try again."}));
}

TEST_F(LoopTest, SilenceWarnsAndPauseHoldsTheClock) {
  start();
  feed_mic(0.0f, 202 + LEAD_TICKS);
  settle();
  EXPECT_EQ(shared->warning(), std::optional<std::string>(capture::SILENCE_WARNING));
  shared->paused.store(true);
  feed_mic(0.5f, 100);
  settle();
  EXPECT_EQ(shared->elapsed_ms.load(), 20'400u);
  EXPECT_EQ(shared->level(), 0.0f);
  shared->paused.store(false);
  // The pause mixed the lead it owed, so the sound after it is mixed once the lead has passed.
  feed_mic(0.5f, LEAD_TICKS + 1);
  settle();
  EXPECT_FALSE(shared->warning());
  EXPECT_EQ(shared->elapsed_ms.load(), 20'400u + 100u * (LEAD_TICKS + 1));
  finish();
}

// How each ending is told: the banner (or none), the page event, the stored outcome.
TEST_F(RecordingTest, TheEndOfARecordingTellsTheUserAsItsReasonSays) {
  struct Case {
    capture::Reason reason;
    Outcome outcome;
    std::optional<std::pair<std::string, std::string>> banner;
  };
  const std::vector<Case> cases = {
      {capture::Reason::page(), {"m", 3, true, std::nullopt}, std::nullopt},
      {capture::Reason::shell(), {"m", 0, false, "Nothing was recorded."}, std::nullopt},
      {capture::Reason::shell(), {"m", 2, true, std::nullopt},
       std::pair{"Meeting recording saved", "The transcript and notes are being written."}},
      {capture::Reason::notice("You have used today's recording time."),
       {"m", 4, true, "You have used today's recording time."},
       std::pair{"Meeting recording saved", "You have used today's recording time."}},
      {capture::Reason::error("x"), {"m", 0, false, std::nullopt},
       std::pair{"Meeting recording stopped", "Open Velsor Inbox to see what happened."}},
  };
  for (const Case& c : cases) {
    fw.fake_notifications.shown.clear();
    window->view.take_events();
    auto shared = std::make_shared<capture::Shared>();
    shared->end(c.reason);
    state().session.with_locked([&](auto& s) { s = capture::Session{"m", shared, true, true}; });
    capture::epilogue(app, c.outcome, shared->reason());
    EXPECT_EQ(state().last.snapshot(), c.outcome);
    EXPECT_FALSE(capture::is_active(app));
    EXPECT_EQ(labels_seen().back(), std::nullopt);
    if (c.banner) {
      ASSERT_EQ(fw.fake_notifications.shown.size(), 1u);
      EXPECT_EQ(fw.fake_notifications.shown[0].title, c.banner->first);
      EXPECT_EQ(fw.fake_notifications.shown[0].body, c.banner->second);
    } else {
      EXPECT_TRUE(fw.fake_notifications.shown.empty());
    }
    EXPECT_EQ(window->view.take_events(), (std::vector<nlohmann::json>{{{"phase", "done"}, {"type", "capture"}}}));
  }
}

}  // namespace

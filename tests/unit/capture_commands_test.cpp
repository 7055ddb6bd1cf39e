/*
 * Drives the meeting-capture commands through the shell's command table on a fake framework:
 * status, pause, resume, ack, stop, the held exit, support probing, permissions and reading start
 * requests. The Capture helper stands in for the recording thread. On start it stores a Session,
 * and on end it stores the Outcome before it clears the Session, so commands read state as they
 * would during a real recording. Stops poll on the fake clock every STOP_POLL, so tests let time
 * pass with await_sleepers and advance instead of sleeping. Tests whose stop threads may outlive
 * them take their Capture from lasting().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "capture/commands.h"
#include "capture/state.h"
#include "fakes/fake_framework.h"
#include "fakes/fake_reply.h"
#include "fakes/wait.h"
#include "shell/commands.h"
#include "shell/events.h"

namespace {

using capture::Outcome;
using capture::Reason;
using capture::Shared;
using nlohmann::json;
using Server = platform::AudioProbe::Server;

// Status with no session and no stored outcome. The tests compare exact text, so key order and
// number formatting both count.
constexpr const char* IDLE =
    R"({"phase":"idle","meetingId":null,"elapsedMs":0,"level":0.0,"sent":0,"queued":0,)"
    R"("system":false,"mic":false,"warning":null,"outcome":null})";

// The capture state on the fake framework, with the command table in front of it.
struct Capture {
  Capture() { app.manage<capture::CaptureState>("capture::CaptureState"); }

  capture::CaptureState& state() { return *app.state<capture::CaptureState>(); }

  // Stores a running recording, as a start does.
  std::shared_ptr<Shared> start(std::string id = "m-1", bool system = true, bool mic = false) {
    auto shared = std::make_shared<Shared>();
    // A start clears the previous outcome, so status shows the new recording rather than done.
    state().last.with_locked([](auto& l) { l.reset(); });
    state().session.with_locked([&](auto& s) { s = capture::Session{id, shared, system, mic}; });
    return shared;
  }
  // Ends it, as the recording thread does: the outcome first, then the session goes.
  void end(Outcome outcome) {
    // Because the outcome is stored before the session goes, a stop that looks between the two
    // steps still finds something to answer with.
    state().last.with_locked([&](auto& l) { l = std::move(outcome); });
    state().session.with_locked([](auto& s) { s.reset(); });
  }

  // Calls a command as the channel would; task-pool bodies run on this thread.
  std::shared_ptr<fakes::Answer> call(const std::string& name, json args = json::object()) {
    // The Answer keeps the reply's json or error for the test to read.
    auto answer = std::make_shared<fakes::Answer>();
    platform::Invocation inv{name, std::move(args), nullptr,
                             std::make_unique<fakes::FakeReply>(answer)};
    EXPECT_TRUE(shell::on_command(app, inv)) << name;
    fw.pool.run_tasks();
    return answer;
  }
  std::string status() {
    auto a = call("meeting_capture_status");
    // A command that never replied shows as this marker text.
    return a->json.value_or("<no answer>");
  }

  fakes::FakeFramework fw;
  core::App app{fw};
};

// For tests whose stop threads may still be on their way out when the test ends: kept for
// the life of the process, as the application's own state is.
Capture& lasting() {
  // Each call adds a new Capture that is never freed, so each test that uses it gets its own
  // state.
  static auto* kept = new std::vector<Capture*>();
  kept->push_back(new Capture);
  return *kept->back();
}

TEST(CaptureStatus, EveryPhaseWithItsKeysInOrder) {
  Capture c;
  EXPECT_EQ(c.status(), IDLE);

  auto shared = c.start("m-1", true, false);
  shared->elapsed_ms = 61'250;
  shared->sent = 1;
  shared->queued = 2;
  shared->set_level(0.25f);
  shared->warn("No sound \"here\"");
  // The warning's quotes are escaped, and the level prints as a plain decimal.
  EXPECT_EQ(c.status(),
            R"({"phase":"recording","meetingId":"m-1","elapsedMs":61250,"level":0.25,"sent":1,)"
            R"("queued":2,"system":true,"mic":false,"warning":"No sound \"here\"","outcome":null})");

  c.call("meeting_capture_pause");
  EXPECT_EQ(json::parse(c.status())["phase"], "paused");
  c.call("meeting_capture_resume");
  EXPECT_EQ(json::parse(c.status())["phase"], "recording");

  // A stop right after a pause shows as finishing, not paused, before the loop has seen it.
  c.call("meeting_capture_pause");
  shared->end(Reason::page());
  EXPECT_EQ(json::parse(c.status())["phase"], "finishing");
  // The loop's own end shows the same.
  auto other = c.start("m-2");
  other->finishing = true;
  EXPECT_EQ(json::parse(c.status())["phase"], "finishing");

  // In done, sent shows the outcome's pieces and the live fields are back to zero.
  c.end({"m-2", 3, true, std::nullopt});
  EXPECT_EQ(c.status(),
            R"({"phase":"done","meetingId":"m-2","elapsedMs":0,"level":0.0,"sent":3,"queued":0,)"
            R"("system":false,"mic":false,"warning":null,)"
            R"("outcome":{"meetingId":"m-2","pieces":3,"saved":true,"message":null}})");

  // Ack answers null and drops the stored outcome.
  EXPECT_EQ(c.call("meeting_capture_ack")->json, "null");
  EXPECT_EQ(c.status(), IDLE);
  // A second ack, pause and resume without anything to act on change nothing.
  for (const char* name : {"meeting_capture_ack", "meeting_capture_pause", "meeting_capture_resume"})
    EXPECT_EQ(c.call(name)->json, "null") << name;
  EXPECT_EQ(c.status(), IDLE);
}

TEST(CaptureStatus, LevelIsAPlainDecimalThatReadsBack) {
  // Each level prints as the shortest decimal that reads back as the same float. It has no
  // exponent and keeps a fraction digit for whole numbers, while NaN and infinity print as 0.0.
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"},         {0.25f, "0.25"},        {1.0f, "1.0"},
      {0.1f, "0.1"},         {0.00001f, "0.00001"},  {0.012f, "0.012"},
      {1e-10f, "0.0000000001"},
      {std::numeric_limits<float>::quiet_NaN(), "0.0"},
      {std::numeric_limits<float>::infinity(), "0.0"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(capture::json_float(level), text) << level;
    if (std::isfinite(level)) {
      EXPECT_EQ(std::stof(text), level) << text;
    }
  }
  // The smallest positive float still reads back, and still has no exponent.
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::string t = capture::json_float(tiny);
  EXPECT_EQ(t.find_first_of("eE"), std::string::npos);
  EXPECT_EQ(std::strtof(t.c_str(), nullptr), tiny);
}

TEST(CaptureStop, WithoutRecordingAnswersTheStoredOutcomeOrNoRecording) {
  Capture c;
  // With neither a session nor a stored outcome, stop answers with an error.
  EXPECT_EQ(c.call("meeting_capture_stop")->error, "There is no recording.");

  c.end({"m-1", 0, false, "Nothing was recorded."});
  const char* stored = R"({"meetingId":"m-1","pieces":0,"saved":false,"message":"Nothing was recorded."})";
  EXPECT_EQ(c.call("meeting_capture_stop")->json, stored);
  EXPECT_EQ(c.call("meeting_capture_stop")->json, stored);  // it stays stored

  c.call("meeting_capture_ack");
  EXPECT_EQ(c.call("meeting_capture_stop")->error, "There is no recording.");
}

TEST(CaptureStop, EndsTheRecordingAndWaitsForItsOutcome) {
  Capture c;
  auto shared = c.start("m-7");
  std::shared_ptr<fakes::Answer> answer;
  // The stop runs on its own thread because it blocks while it polls for the outcome.
  std::thread stopper([&] { answer = c.call("meeting_capture_stop"); });
  c.fw.fake_clock.await_sleepers(1);  // it looked once and waits for the next look
  // The stop asked the recording to end, with the page as the reason.
  EXPECT_TRUE(shared->stop.load());
  ASSERT_TRUE(shared->reason());
  EXPECT_TRUE(shared->reason()->is_page());

  c.end({"m-7", 2, true, std::nullopt});
  // One more poll interval lets the stop look again and find the outcome.
  c.fw.fake_clock.advance(capture::STOP_POLL);
  stopper.join();
  EXPECT_EQ(answer->json, R"({"meetingId":"m-7","pieces":2,"saved":true,"message":null})");
}

TEST(CaptureStop, GivesUpAfter180SecondsWhileTheRecordingGoesOn) {
  Capture c;
  auto shared = c.start();
  std::optional<std::expected<Outcome, std::string>> result;
  // Calls stop_and_wait directly so the thread can keep either the outcome or the timeout error.
  std::thread stopper([&] { result = capture::stop_and_wait(c.app, Reason::page()); });
  // 1,799 polls bring the wait to 179.9 s, so each STOP_POLL is 0.1 s. The 1,800th poll reaches
  // 180 s and ends the wait.
  for (int i = 0; i < 1799; ++i) {
    c.fw.fake_clock.await_sleepers(1);
    c.fw.fake_clock.advance(capture::STOP_POLL);
  }
  c.fw.fake_clock.await_sleepers(1);
  EXPECT_FALSE(result);  // 179.9 s: still waiting
  c.fw.fake_clock.advance(capture::STOP_POLL);
  stopper.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), "The recording is still being sent. Check Meetings in a minute.");
  // Giving up stops only the waiting; the recording stays active.
  EXPECT_TRUE(capture::is_active(c.app));
}

TEST(CaptureStop, TwoBackgroundStopsEndAsTheShellAndSeeTheSameOutcome) {
  Capture& c = lasting();
  auto shared = c.start();
  std::atomic<int> done{0};
  // Both background stops give the shell as the reason, and the first reason set is the one kept.
  capture::stop_in_background(c.app, [&] { ++done; });
  capture::stop_in_background(c.app, [&] { ++done; });
  // Both stops are now asleep on the clock, one poll each.
  c.fw.fake_clock.await_sleepers(2);
  ASSERT_TRUE(shared->reason());
  EXPECT_TRUE(shared->reason()->is_shell());
  EXPECT_TRUE(shared->stop.load());
  c.end({"m-1", 1, true, std::nullopt});
  // Lets time pass, for at most one poll interval, until both callbacks have run.
  c.fw.fake_clock.run_until([&] { return done.load() == 2; }, "both background stops to see the outcome",
                            capture::STOP_POLL);
  // The outcome stays stored after both stops have read it.
  EXPECT_EQ(c.state().last.snapshot(), (Outcome{"m-1", 1, true, std::nullopt}));
}

// An exit request while recording: held back (the restart excepted), the recording is ended
// by the shell, and the exit with 0 follows its outcome, or the end of the wait.
class CaptureExit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Routes the fake framework's run events into the shell, which is what holds back an exit
    // request while a recording runs.
    c.fw.run_event = [app = &c.app](platform::RunEvent& e) { shell::on_run_event(*app, e); };
  }
  // Lets time pass, from one look of the stop thread to the next, until it has asked to exit;
  // at most `within`.
  void until_exit_requested(std::size_t n, platform::MonoClock::duration within = capture::STOP_POLL) {
    // The count includes the request the stop thread makes after the outcome, so n = 2 means the
    // stop thread has asked.
    c.fw.fake_clock.run_until([&] { return c.fw.exit_request_count() >= n; }, "the stop thread to ask to exit",
                              within);
  }
  // The exits that went through, once there are `n` (the stop thread's comes a little later).
  std::vector<int> exits(std::size_t n) {
    // Waits in real time, because the stop thread's exit goes through on its own thread.
    fakes::wait_until([&] { return c.fw.exits_so_far().size() >= n; }, "the exits to go through");
    return c.fw.exits_so_far();
  }
  Capture& c = lasting();
};

TEST_F(CaptureExit, NotHeldWithoutRecording) {
  c.fw.request_exit(0);
  // With nothing recording, the exit goes through at once.
  EXPECT_EQ(c.fw.exits_so_far(), std::vector<int>{0});
}

TEST_F(CaptureExit, QuitWaitsForTheOutcomeThenExits) {
  auto shared = c.start();
  c.fw.request_exit(0);
  // The exit is held while the shell ends the recording.
  EXPECT_TRUE(c.fw.exits_so_far().empty());
  c.fw.fake_clock.await_sleepers(1);
  EXPECT_TRUE(shared->reason() && shared->reason()->is_shell());
  c.end({"m-1", 1, true, std::nullopt});
  until_exit_requested(2);
  EXPECT_EQ(exits(1), std::vector<int>{0});
}

TEST_F(CaptureExit, QuitThatWaitedItsTimeGoesAheadInsteadOfWaitingAgain) {
  c.start();
  const auto asked = c.fw.fake_clock.now();
  c.fw.request_exit(0);
  // The full STOP_WAIT passes without an outcome. The stop thread's second request then goes
  // through instead of being held again, although the recording is still active.
  until_exit_requested(2, capture::STOP_WAIT);  // 180 s later, with the recording still sending
  EXPECT_GE(c.fw.fake_clock.now() - asked, capture::STOP_WAIT);
  EXPECT_TRUE(capture::is_active(c.app));
  EXPECT_EQ(exits(1), std::vector<int>{0});
}

TEST_F(CaptureExit, RestartIsNotHeldButStillEndsTheRecording) {
  auto shared = c.start();
  c.fw.request_exit(shell::RESTART_CODE);
  // The restart code goes through at once, yet the recording is still told to stop.
  EXPECT_EQ(c.fw.exits_so_far(), std::vector<int>{shell::RESTART_CODE});
  c.fw.fake_clock.await_sleepers(1);
  EXPECT_TRUE(shared->stop.load());
  c.end({"m-1", 0, false, "Nothing was recorded."});
  until_exit_requested(2);
  // After the outcome, the stop thread's own exit with 0 follows the restart.
  EXPECT_EQ(exits(2), (std::vector<int>{shell::RESTART_CODE, 0}));
}

TEST(CaptureShared, FirstReasonWinsAndStopStays) {
  Shared s;
  s.end(Reason::error("The recording could not be sent: x"));
  // The later page reason does not replace the error set first.
  s.end(Reason::page());
  EXPECT_TRUE(s.stop.load());
  ASSERT_TRUE(s.reason() && s.reason()->text());
  EXPECT_EQ(*s.reason()->text(), "The recording could not be sent: x");
}

TEST(CaptureSupport, FollowsTheSoundServer) {
  const char* no =
      R"("reason":"Recording the computer's audio needs a running sound server (PulseAudio or )"
      R"(PipeWire) with a default output and input.","screen":false)";
  // Only a server that answered with both flags true is supported. The microphone field follows
  // the server alone: answered gives granted, refused gives denied and absent gives undecided.
  const platform::AudioProbe probes[] = {
      {Server::answered, true, true},  {Server::answered, true, false},
      {Server::answered, false, true}, {Server::refused, false, false},
      {Server::absent, false, false},
  };
  const std::vector<std::string> expected = {
      R"({"supported":true,"reason":null,"screen":true,"mic":"granted"})",
      std::string(R"({"supported":false,)") + no + R"(,"mic":"granted"})",
      std::string(R"({"supported":false,)") + no + R"(,"mic":"granted"})",
      std::string(R"({"supported":false,)") + no + R"(,"mic":"denied"})",
      std::string(R"({"supported":false,)") + no + R"(,"mic":"undecided"})",
  };
  for (std::size_t i = 0; i < std::size(probes); ++i) {
    Capture c;
    c.fw.fake_audio.answer = probes[i];
    EXPECT_EQ(c.call("meeting_support")->json, expected[i]) << i;
    // The probe never waits longer than its few seconds.
    for (auto d : c.fw.fake_audio.deadlines) EXPECT_LE(d, std::chrono::seconds(5));
  }
}

TEST(CaptureSupport, PermissionRequestsAndSettingsTakeOnlyTheTwoKinds) {
  Capture c;
  // Only the exact lowercase kinds mic and screen are taken, and each opens settings once, so two
  // opens in all.
  for (const char* kind : {"mic", "screen"}) {
    EXPECT_EQ(c.call("meeting_request_permission", {{"kind", kind}})->json,
              R"({"supported":true,"reason":null,"screen":true,"mic":"granted"})");
    EXPECT_EQ(c.call("meeting_open_settings", {{"kind", kind}})->json, "null");
  }
  EXPECT_EQ(c.fw.fake_audio.settings_opened, 2);
  // Other spellings, other kinds and the empty string are refused, and none of them opens
  // settings.
  for (const char* kind : {"Mic", "SCREEN", "camera", ""}) {
    EXPECT_EQ(c.call("meeting_request_permission", {{"kind", kind}})->error, "Unknown permission.");
    EXPECT_EQ(c.call("meeting_open_settings", {{"kind", kind}})->error, "Unknown permission.");
  }
  EXPECT_EQ(c.fw.fake_audio.settings_opened, 2);

  // A refusing server turns the permission answer for the microphone to denied.
  c.fw.fake_audio.answer = {Server::refused, false, false};
  EXPECT_EQ(json::parse(*c.call("meeting_request_permission", {{"kind", "mic"}})->json)["mic"], "denied");
  // A failure to open settings comes back as the command's error.
  c.fw.fake_audio.settings_error = "No sound settings application is installed.";
  EXPECT_EQ(c.call("meeting_open_settings", {{"kind", "mic"}})->error,
            "No sound settings application is installed.");
  // A kind that is not text is the table's argument error.
  EXPECT_TRUE(c.call("meeting_open_settings", {{"kind", 3}})->error.value_or("").starts_with("invalid argument"));
}

TEST(CaptureStart, RequestReadingAndTimeLimit) {
  using R = std::expected<capture::StartRequest, std::string>;
  // read_start_request takes the whole arguments object and reads the request under its req key.
  auto read = [](json req) -> R { return capture::read_start_request({{"req", std::move(req)}}); };
  // Unknown keys such as extra are ignored, and a missing maxMinutes means no limit.
  auto ok = read({{"meetingId", "a_B-1"}, {"system", true}, {"mic", false}, {"extra", 1}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->meeting_id, "a_B-1");
  EXPECT_FALSE(ok->max_minutes);
  EXPECT_TRUE(ok->system);
  EXPECT_FALSE(read({{"meetingId", "x"}, {"maxMinutes", nullptr}, {"system", true}, {"mic", true}})->max_minutes);
  EXPECT_EQ(read({{"meetingId", "x"}, {"maxMinutes", 30}, {"system", true}, {"mic", true}})->max_minutes, 30u);

  // Each is refused: no meetingId, a non-string meetingId, no system, a non-boolean system, a
  // maxMinutes that is negative, fractional or text, and a request that is not an object.
  const json bad[] = {
      {{"system", true}, {"mic", true}},
      {{"meetingId", 5}, {"system", true}, {"mic", true}},
      {{"meetingId", "x"}, {"mic", true}},
      {{"meetingId", "x"}, {"system", 1}, {"mic", true}},
      {{"meetingId", "x"}, {"maxMinutes", -1}, {"system", true}, {"mic", true}},
      {{"meetingId", "x"}, {"maxMinutes", 1.5}, {"system", true}, {"mic", true}},
      {{"meetingId", "x"}, {"maxMinutes", "10"}, {"system", true}, {"mic", true}},
      json::array(),
  };
  for (const auto& req : bad) EXPECT_FALSE(read(req)) << req.dump();
  // Arguments without req are refused as well.
  EXPECT_FALSE(capture::read_start_request(json::object()));

  // No limit gives 5,400,000 ms, which is 90 minutes. Both 0 and 1 give one minute, and anything
  // from 600 minutes up is held at 36,000,000 ms, which is ten hours. max / 60,000 + 1 is the
  // smallest count whose product with 60,000 overflows 64 bits, and it still gives the cap rather
  // than a wrapped value.
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> limits[] = {
      {std::nullopt, 5'400'000}, {0, 60'000},         {1, 60'000},
      {600, 36'000'000},         {601, 36'000'000},   {10'000, 36'000'000},
      {std::numeric_limits<std::uint64_t>::max(), 36'000'000},
      {std::numeric_limits<std::uint64_t>::max() / 60'000 + 1, 36'000'000},
  };
  for (const auto& [minutes, ms] : limits) EXPECT_EQ(capture::time_limit_ms(minutes), ms);
}

}  // namespace

// The PulseAudio sources against a private server: tones played into the null sink and into the
// virtual microphone arrive as 16 kHz mono at their frequency, the system stream follows a new
// default output, losing the microphone or the server reaches the error callback, the system
// stream never takes a microphone for the computer's sound, and a microphone recording keeps
// what the microphone delivered.
#include "platform/linux/pulse_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "capture/recorder.h"
#include "capture/shared.h"
#include "capture/sources.h"
#include "fakes/wait.h"
#include "pulse_recording.h"
#include "pulse_server.h"

namespace {

using namespace std::chrono_literals;

// Batches as a source hands them over, kept for the test thread.
class Collector {
 public:
  void add(std::span<const float> batch) {
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), batch.begin(), batch.end());
    cv_.notify_all();
  }
  // The last `n` samples once at least `n` samples after the first loud one have come.
  std::vector<float> loud(std::size_t n, std::chrono::seconds bound = 10s) {
    std::unique_lock lock(mutex_);
    std::vector<float> out;
    cv_.wait_for(lock, bound, [&] {
      auto first = std::find_if(samples_.begin(), samples_.end(), [](float v) { return std::abs(v) > 0.1f; });
      // Skip the tone's first moments, where the stream starts or moves.
      const auto start = std::distance(samples_.begin(), first) + 1600;
      if (first == samples_.end() || samples_.size() < static_cast<std::size_t>(start) + n) return false;
      out.assign(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end());
      return true;
    });
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
  }
  std::vector<float> all() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // The last `n` samples, once all of them came after the first `from`; none before.
  std::vector<float> last(std::size_t n, std::size_t from) {
    std::lock_guard lock(mutex_);
    if (samples_.size() < from + n) return {};
    return {samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<float> samples_;
};

class PulseSourcesTest : public ::testing::Test {
 protected:
  testpulse::PulseServer pulse;
  platform::AudioConnector connect = linux_adapters::make_pulse_connector();
};

TEST_F(PulseSourcesTest, SystemAudioArrivesAt16kHzAndFollowsTheDefaultOutput) {
  auto server = connect(10s);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ((*server)->has_default_output(), true);

  Collector got;
  platform::SystemCallbacks callbacks;
  callbacks.on_samples = [&](std::span<const float> b) { got.add(b); };
  auto stream = (*server)->open_system(callbacks);
  ASSERT_TRUE(stream) << stream.error().text;
  pulse.play_tone("speakers", 440);
  auto block = got.loud(8000);
  ASSERT_EQ(block.size(), 8000u) << "no tone came through the monitor";
  EXPECT_GT(testpulse::tone_share(block, 440, 16'000), 0.8);
  EXPECT_LT(testpulse::tone_share(block, 1000, 16'000), 0.05);

  // A new default output: what is recorded is what the user now hears.
  pulse.pactl({"load-module", "module-null-sink", "sink_name=headset"});
  pulse.play_tone("headset", 1000);
  pulse.pactl({"set-default-sink", "headset"});
  // The move takes a few round trips to the server: look at fresh blocks until it shows. The
  // server may take the first player along to the new default output (then the user hears
  // both there, and both are recorded), so the new tone must be there, at least as loud as
  // the old one; left on the old monitor, the recording would hold none of it.
  double share = 0;
  for (int i = 0; i < 20 && share < 0.45; ++i) {
    got.clear();
    block = got.loud(4000);
    share = testpulse::tone_share(block, 1000, 16'000);
  }
  EXPECT_GT(share, 0.45);
}

TEST_F(PulseSourcesTest, MicrophoneArrivesThroughTheResampler) {
  auto server = connect(10s);
  ASSERT_TRUE(server) << server.error();
  auto device = (*server)->default_input();
  ASSERT_TRUE(device) << device.error();
  ASSERT_TRUE(device->has_value());
  EXPECT_FALSE((*device)->is_monitor);
  EXPECT_EQ((*device)->rate, 44'100u);  // the server's default; not 16 kHz, so it is resampled

  Collector got;
  auto input = capture::MicInput::create((*device)->rate, (*device)->channels,
                                         [&](capture::SampleBatch b) { got.add(b); });
  ASSERT_TRUE(input);
  // The largest delivery, in samples of all channels (only the server's thread writes it).
  std::atomic<std::size_t> largest = 0;
  auto note = [&](std::size_t n) { largest = std::max<std::size_t>(largest, n); };
  platform::MicCallbacks callbacks;
  callbacks.on_float = [&](std::span<const float> s) { note(s.size()); input->on_samples(s); };
  callbacks.on_int16 = [&](std::span<const std::int16_t> s) { note(s.size()); input->on_samples(s); };
  callbacks.on_error = [](const std::string&) {};
  auto stream = (*server)->open_mic(**device, callbacks);
  ASSERT_TRUE(stream) << stream.error().text;
  pulse.play_tone("micfeed", 700);
  auto block = got.loud(8000);
  ASSERT_EQ(block.size(), 8000u);
  EXPECT_GT(testpulse::tone_share(block, 700, 16'000), 0.8);
  // In fragments well below the capture loop's tick, whatever the server's latency: the server
  // sends a record stream its audio in pieces of the fragment it was asked for.
  stream->reset();
  EXPECT_LE(largest.load(), std::size_t{(*device)->rate} * (*device)->channels / 20) << "more than 50 ms at once";
}

TEST_F(PulseSourcesTest, AMonitorAsDefaultInputIsSaidToBeOne) {
  pulse.pactl({"set-default-source", "speakers.monitor"});
  auto server = connect(10s);
  ASSERT_TRUE(server);
  auto device = (*server)->default_input();
  ASSERT_TRUE(device && device->has_value());
  EXPECT_TRUE((*device)->is_monitor);
}

// Losing a stream while recording: the microphone's source removed, every output gone from
// under the system stream, or the server gone under either.
TEST_F(PulseSourcesTest, LosingAStreamReachesItsErrorCallback) {
  enum class Loss { source_removed, output_gone, server_gone };
  struct Case {
    const char* name;
    bool system;
    Loss loss;
    const char* warning;
  };
  const Case cases[] = {
      {"microphone: source removed", false, Loss::source_removed, "The microphone reported a problem: the microphone was removed"},
      {"microphone: server gone", false, Loss::server_gone, "The microphone reported a problem: the sound server went away"},
      {"system: output gone, no other", true, Loss::output_gone, "System audio reported a problem: the sound server ended the stream"},
      {"system: server gone", true, Loss::server_gone, "System audio reported a problem: the sound server went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testpulse::PulseServer own;  // a fresh server each round
    auto server = connect(10s);
    ASSERT_TRUE(server) << server.error();
    capture::Shared shared;
    std::atomic<bool> failed = false;
    auto on_error = [&](void (*report)(capture::Shared&, std::string_view)) {
      return [&, report](const std::string& text) {
        report(shared, text);
        failed = true;
      };
    };
    std::expected<std::unique_ptr<platform::AudioStream>, platform::StreamError> stream;
    if (c.system) {
      platform::SystemCallbacks callbacks;
      callbacks.on_samples = [](std::span<const float>) {};
      callbacks.on_error = on_error(&capture::system_error);
      stream = (*server)->open_system(callbacks);
    } else {
      auto device = (*server)->default_input();
      ASSERT_TRUE(device && device->has_value());
      platform::MicCallbacks callbacks;
      callbacks.on_float = [](std::span<const float>) {};
      callbacks.on_int16 = [](std::span<const std::int16_t>) {};
      callbacks.on_error = on_error(&capture::mic_error);
      stream = (*server)->open_mic(**device, callbacks);
    }
    ASSERT_TRUE(stream) << stream.error().text;
    // Every entry of the server's short list that holds `what` goes, by its index.
    auto remove = [&](const char* list, const char* what, const char* command) {
      std::istringstream lines(own.pactl({"list", "short", list}));
      for (std::string line; std::getline(lines, line);) {
        if (line.find(what) != std::string::npos) own.pactl({command, line.substr(0, line.find('\t'))});
      }
    };
    switch (c.loss) {
      case Loss::server_gone: own.stop(); break;
      case Loss::source_removed: remove("modules", "module-remap-source", "unload-module"); break;
      case Loss::output_gone:  // with nothing left for the server to move the stream to
        remove("modules", "module-remap-source", "unload-module");
        remove("modules", "sink_name=micfeed", "unload-module");
        remove("modules", "sink_name=speakers", "unload-module");
        break;
    }
    fakes::wait_until([&] { return failed.load(); }, "the lost stream's error callback");
    ASSERT_TRUE(shared.warning());
    EXPECT_TRUE(shared.warning()->starts_with(c.warning)) << *shared.warning();
  }
}

// Blocks of 50 ms in which the microphone's tone is heard: what the system stream must never
// hand on, whichever source the server puts it on.
std::size_t microphone_blocks(const std::vector<float>& samples, double mic_hz) {
  constexpr std::size_t block = 800;
  std::size_t heard = 0;
  for (std::size_t at = 0; at + block <= samples.size(); at += block) {
    const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                  samples.begin() + static_cast<std::ptrdiff_t>(at + block));
    const bool loud = std::any_of(part.begin(), part.end(), [](float v) { return std::abs(v) > 0.1f; });
    if (loud && testpulse::tone_share(part, mic_hz, 16'000) > 0.5) ++heard;
  }
  return heard;
}

// The system stream's output goes, or the stream is moved by hand, while a microphone stays.
// The server moves the stream onto a source of its choice, the microphone among them, and with
// module-always-sink there is a stand-in output whose monitor is silence. What the computer
// plays is recorded, or the recording says once that it cannot; the microphone never is, not
// even while the look at the server after a move is answered late.
enum class Then { outputs_gone, another_output_left, moved_to_microphone, started_with_none };
struct MoveCase {
  const char* name;
  bool always_sink;
  Then then;
  const char* warning;  // none: the stream records the output named below
  const char* output = nullptr;
  double output_hz = 0;
  // How late the server answers what the client asks once the stream is running.
  std::chrono::milliseconds answers_late{0};
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class PulseSystemStreamMoved : public ::testing::TestWithParam<MoveCase> {};

TEST_P(PulseSystemStreamMoved, RecordsAnOutputOrSaysOnceThatItCannot) {
  const MoveCase& c = GetParam();
  constexpr double MIC_HZ = 700;
  testpulse::PulseServer own;
  // A microphone of its own, not the monitor of any output, so that it outlives them all.
  own.pactl({"load-module", "module-sine-source", "source_name=voice", "frequency=700"});
  own.pactl({"set-default-source", "voice"});
  if (c.always_sink) own.pactl({"load-module", "module-always-sink"});
  if (c.then == Then::another_output_left) own.pactl({"load-module", "module-null-sink", "sink_name=headset"});
  // The tone lasts longer than the waits below can take together (four of at most 10 s), so
  // that a busy machine never outlasts it; a 10-second tone ran out under load.
  if (c.output) own.play_tone(c.output, c.output_hz, 48'000, 2, 60);
  // The indexes of the entries of the server's short list `list` that hold one of `what`.
  auto indexes_of = [&](const char* list, std::initializer_list<const char*> what) {
    std::vector<std::string> found;
    std::istringstream lines(own.pactl({"list", "short", list}));
    for (std::string line; std::getline(lines, line);) {
      if (std::ranges::any_of(what, [&](const char* w) { return line.find(w) != std::string::npos; }))
        found.push_back(line.substr(0, line.find('\t')));
    }
    return found;
  };
  auto remove_outputs = [&] {
    for (const std::string& index :
         indexes_of("modules", {"sink_name=speakers", "sink_name=micfeed", "module-remap-source"})) {
      own.pactl({"unload-module", index});
    }
  };
  if (c.then == Then::started_with_none) remove_outputs();

  std::optional<testpulse::DelayedServer> delayed;
  if (c.answers_late.count() > 0) delayed.emplace(own);
  auto server = linux_adapters::make_pulse_connector()(10s);
  ASSERT_TRUE(server) << server.error();
  // The microphone recorded beside it, as in a meeting; how much it has delivered also tells
  // how long the system stream has had to show a fault.
  auto device = (*server)->default_input();
  ASSERT_TRUE(device && device->has_value());
  ASSERT_EQ((*device)->name, "voice");
  std::atomic<std::size_t> mic_frames = 0;
  platform::MicCallbacks mic;
  mic.on_float = [&](std::span<const float> s) { mic_frames += s.size() / (*device)->channels; };
  mic.on_int16 = [&](std::span<const std::int16_t> s) { mic_frames += s.size() / (*device)->channels; };
  mic.on_error = [](const std::string&) {};
  auto mic_stream = (*server)->open_mic(**device, mic);
  ASSERT_TRUE(mic_stream) << mic_stream.error().text;

  capture::Shared shared;
  std::atomic<int> errors = 0;
  Collector got;
  platform::SystemCallbacks callbacks;
  callbacks.on_samples = [&](std::span<const float> b) { got.add(b); };
  callbacks.on_error = [&](const std::string& text) {
    capture::system_error(shared, text);
    ++errors;
  };
  auto stream = (*server)->open_system(callbacks);
  ASSERT_TRUE(stream) << stream.error().text;
  // The output's tone in the last 1600 samples delivered, all of which came after the first `from`.
  auto delivered_from = [&](std::size_t from) {
    const std::vector<float> last = got.last(1600, from);
    return !last.empty() && testpulse::tone_share(last, c.output_hz, 16'000) > 0.8;
  };
  if (c.then == Then::moved_to_microphone) {
    fakes::wait_until([&] { return delivered_from(0); }, "the output's tone before the move");
  }
  const std::size_t before_loss = got.size();
  if (delayed) delayed->delay(c.answers_late);
  switch (c.then) {
    case Then::outputs_gone:
    case Then::another_output_left: remove_outputs(); break;
    case Then::moved_to_microphone: {
      const auto index = indexes_of("source-outputs", {"16000Hz"});  // the system stream's
      ASSERT_EQ(index.size(), 1u);
      own.pactl({"move-source-output", index[0], "voice"});
      break;
    }
    case Then::started_with_none: break;
  }

  if (c.warning) {
    fakes::wait_until([&] { return errors > 0; }, "the system stream's error callback");
  } else {
    fakes::wait_until([&] { return delivered_from(before_loss); }, "the output's tone after the loss");
  }
  // Half a second of the microphone after that: a stream left on it would have shown it.
  const std::size_t mic_then = mic_frames;
  const std::size_t got_then = got.size();
  fakes::wait_until([&] { return mic_frames >= mic_then + (*device)->rate / 2; },
                    "half a second of the microphone after the loss");
  // Still the output, in samples that left the server well after the loss.
  if (!c.warning) fakes::wait_until([&] { return delivered_from(got_then); }, "the output's tone, later on");
  EXPECT_EQ(microphone_blocks(got.all(), MIC_HZ), 0u) << "the microphone reached the system callback";
  if (c.warning) {
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(shared.warning(), std::optional<std::string>(c.warning));
  } else {
    EXPECT_EQ(errors, 0);
    EXPECT_FALSE(shared.warning()) << *shared.warning();
  }
}

constexpr const char* OUTPUT_GONE =
    "System audio reported a problem: its output went away and no other took its place";

INSTANTIATE_TEST_SUITE_P(
    Table, PulseSystemStreamMoved,
    ::testing::Values(MoveCase{"EveryOutputRemoved", false, Then::outputs_gone, OUTPUT_GONE},
                      MoveCase{"EveryOutputRemovedTheStandInMade", true, Then::outputs_gone, OUTPUT_GONE},
                      MoveCase{"TheOutputRemovedAnotherLeft", false, Then::another_output_left, nullptr, "headset",
                               1000},
                      MoveCase{"MovedByHandOntoTheMicrophone", false, Then::moved_to_microphone, nullptr,
                               "speakers", 440},
                      MoveCase{"MovedByHandOntoTheMicrophoneTheLookAnsweredLate", false, Then::moved_to_microphone,
                               nullptr, "speakers", 440, 1s},
                      MoveCase{"StartedWithOnlyTheStandIn", true, Then::started_with_none,
                               "System audio reported a problem: there is no output to record"}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// A microphone-only recording of a steady tone, made as the application makes it, against what
// the microphone stream delivered to it, taken on its way and put through the same resampler:
// every sample that came is in the recording, in order, and it adds silence inside only for a
// delivery later than the lead (a machine busy enough to hold the server or the stream's
// thread up that long), and no more than that lateness beyond the lead. The tone is fed at
// the server's default latency (the server then works in long fragments and is slow to start
// delivering) or at 20 ms (where a busy machine makes the player itself break the tone, which
// both then hold).
TEST(PulseRecordingTest, AMicrophoneRecordingHoldsEverySampleTheMicrophoneDelivered) {
  constexpr double TONE_HZ = 1000;
  for (const auto feed : {0ms, 20ms}) {
    SCOPED_TRACE(feed.count() ? "fed at 20 ms" : "fed at the server's default latency");
    testpulse::PulseServer pulse;
    pulse.play_tone("micfeed", TONE_HZ, 48'000, 2, 20, feed);
    auto deliveries = std::make_shared<testpulse::Deliveries>();
    std::vector<std::int16_t> recording;
    for (float v : testpulse::record_microphone(5s, deliveries))
      recording.push_back(static_cast<std::int16_t>(std::lround(v * 32768.0f)));
    const auto delivered = deliveries->as_recorded();
    const testpulse::Held h = testpulse::held(recording, delivered);
    const auto late = deliveries->latest();
    ASSERT_FALSE(h.stray) << "sample " << *h.stray << " of the recording is neither silence nor the next of the "
                          << h.kept << " delivered samples it holds before it";
    // At least a second of what came, so that there was room for gaps.
    ASSERT_GT(h.kept, 16'000u) << "the recording holds " << h.kept << " of " << delivered.size()
                               << " delivered samples";
    // A delivery later than the lead costs the silence of its lateness beyond the lead, give or
    // take the tick at which the loop found it.
    const auto beyond = std::max(late - capture::LEAD, 0ms);
    const std::size_t allowed = beyond > 0ms ? static_cast<std::size_t>((beyond + capture::TICK).count()) * 16 : 0;
    EXPECT_LE(h.silence_inside, allowed) << "silence put in between the samples delivered; the latest delivery came "
                                         << late.count() << " ms later than the first";
  }
}

TEST(PulseNoServerTest, ConnectingFailsWithTheLibrarysText) {
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/velsor-no-server", 1);
  auto server = linux_adapters::make_pulse_connector()(10s);
  if (old) setenv("PULSE_SERVER", saved.c_str(), 1); else unsetenv("PULSE_SERVER");
  ASSERT_FALSE(server);
  EXPECT_FALSE(server.error().empty());
}

// A server that takes the connection and never answers: the deadline ends the wait.
TEST(PulseNoServerTest, AServerThatNeverAnswersEndsAtTheDeadline) {
  auto server = [] {
    testpulse::MuteServer mute;
    return linux_adapters::make_pulse_connector()(200ms);
  }();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "the sound server did not answer in time");
}

}  // namespace

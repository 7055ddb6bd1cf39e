// The PulseAudio sources against a private server: tones played into the null sink and into the
// virtual microphone arrive as 16 kHz mono at their frequency, the system stream follows a new
// default output, and losing the microphone or the server reaches the error callback.
#include "platform/linux/pulse_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "capture/shared.h"
#include "capture/sources.h"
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
  platform::MicCallbacks callbacks;
  callbacks.on_float = [&](std::span<const float> s) { input->on_samples(s); };
  callbacks.on_int16 = [&](std::span<const std::int16_t> s) { input->on_samples(s); };
  callbacks.on_error = [](const std::string&) {};
  auto stream = (*server)->open_mic(**device, callbacks);
  ASSERT_TRUE(stream) << stream.error().text;
  pulse.play_tone("micfeed", 700);
  auto block = got.loud(8000);
  ASSERT_EQ(block.size(), 8000u);
  EXPECT_GT(testpulse::tone_share(block, 700, 16'000), 0.8);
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
    std::mutex m;
    std::condition_variable cv;
    bool failed = false;
    auto on_error = [&](void (*report)(capture::Shared&, std::string_view)) {
      return [&, report](const std::string& text) {
        report(shared, text);
        std::lock_guard lock(m);
        failed = true;
        cv.notify_all();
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
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return failed; }));
    ASSERT_TRUE(shared.warning());
    EXPECT_TRUE(shared.warning()->starts_with(c.warning)) << *shared.warning();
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

#pragma once
// A recording of the microphone alone on the sound server that PULSE_SERVER names, through the
// sources and the capture loop as the application runs them, on the real clock: every sample it
// made, as the upload received them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "capture/audio.h"
#include "capture/recording.h"
#include "capture/sources.h"
#include "fakes/fake_framework.h"
#include "fakes/wait.h"
#include "platform/linux/pulse_capture.h"

namespace testpulse {

// The service's side of the upload: takes every piece and keeps its samples in order.
class KeptPieces : public capture::upload::Api {
 public:
  capture::upload::Outcome put_piece(std::uint64_t, const std::vector<std::uint8_t>& wav) override {
    std::lock_guard lock(m_);
    const std::size_t n = (wav.size() - capture::audio::WAV_HEADER_BYTES) / 2;
    for (std::size_t i = 0; i < n; ++i) {
      std::int16_t v;
      std::memcpy(&v, wav.data() + capture::audio::WAV_HEADER_BYTES + 2 * i, 2);
      samples_.push_back(static_cast<float>(v) / 32768.0f);
    }
    return {};
  }
  capture::upload::Outcome finish() override { return {}; }
  void delete_meeting() override {}
  std::vector<float> samples() {
    std::lock_guard lock(m_);
    return samples_;
  }

 private:
  std::mutex m_;
  std::vector<float> samples_;
};

struct RealClockFramework : fakes::FakeFramework {
  platform::Clock& clock() override { return platform::system_clock(); }
};

// What the microphone stream handed over, and when: every callback's samples as they came,
// and how late each came against the first, so that a test can say what the recording was
// given and how late the server delivered it.
class Deliveries {
 public:
  void open(std::uint32_t rate, std::uint16_t channels) {
    std::lock_guard lock(m_);
    rate_ = rate;
    channels_ = std::max<std::uint16_t>(channels, 1);
    start_ = std::chrono::steady_clock::now();
  }
  template <class Sample>
  void add(std::span<const Sample> samples) {
    const auto at = std::chrono::steady_clock::now();
    std::lock_guard lock(m_);
    if constexpr (std::is_same_v<Sample, float>) {
      batches_.emplace_back(std::vector<float>(samples.begin(), samples.end()));
    } else {
      batches_.emplace_back(std::vector<std::int16_t>(samples.begin(), samples.end()));
    }
    frames_ += samples.size() / channels_;
    // How long after its time this callback's last frame came, past the first callback's.
    const double due = static_cast<double>(frames_) / rate_;
    const double late = std::chrono::duration<double>(at - start_).count() - due;
    if (!first_) first_ = late;
    latest_ = std::max(latest_, late - *first_);
  }
  // The most that a callback came later than the first one did, against the frames before it.
  std::chrono::milliseconds latest() {
    std::lock_guard lock(m_);
    return std::chrono::milliseconds(static_cast<long long>(latest_ * 1000));
  }
  // What was delivered, through the application's own microphone path (mono, 16 kHz, the
  // same resampler from the same first sample), as 16-bit samples: what a recording that lost
  // nothing holds.
  std::vector<std::int16_t> as_recorded() {
    std::lock_guard lock(m_);
    std::vector<float> mono;
    auto input = capture::MicInput::create(rate_, channels_, [&](capture::SampleBatch b) {
      mono.insert(mono.end(), b.begin(), b.end());
    });
    if (!input) throw std::runtime_error("the microphone path refused the stream: " + input.error());
    for (const auto& batch : batches_) {
      std::visit([&](const auto& x) { input->on_samples(std::span(x)); }, batch);
    }
    std::vector<std::int16_t> out;
    capture::audio::convert(mono, out);
    return out;
  }

 private:
  std::mutex m_;
  std::uint32_t rate_ = 1;
  std::uint16_t channels_ = 1;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t frames_ = 0;
  std::optional<double> first_;
  double latest_ = 0;
  std::vector<std::variant<std::vector<float>, std::vector<std::int16_t>>> batches_;
};

// How a recording holds what was delivered: each of its samples is either the next delivered
// one or silence that the recording put in.
struct Held {
  std::size_t kept = 0;            // delivered samples in the recording, in order
  std::size_t silence_inside = 0;  // put-in silence between the first and last sound kept
  std::optional<std::size_t> stray;  // the first sample that is neither
};

inline Held held(const std::vector<std::int16_t>& recording, const std::vector<std::int16_t>& delivered) {
  Held h;
  bool sound = false;       // a delivered sample other than silence has been kept
  std::size_t pending = 0;  // put-in silence since the last sound kept
  for (std::size_t i = 0; i < recording.size(); ++i) {
    // Silence delivered and silence put in look alike; either may take a silent sample, and
    // the count of those put in comes out the same.
    if (h.kept < delivered.size() && recording[i] == delivered[h.kept]) {
      if (recording[i] != 0) {
        if (sound) h.silence_inside += pending;
        pending = 0;
        sound = true;
      }
      ++h.kept;
    } else if (recording[i] == 0) {
      ++pending;
    } else {
      h.stray = i;
      break;
    }
  }
  return h;
}

// The sound server's connection, with the microphone stream's callbacks kept on their way.
class TimedServer final : public platform::CaptureServer {
 public:
  TimedServer(std::unique_ptr<platform::CaptureServer> inner, std::shared_ptr<Deliveries> deliveries)
      : inner_(std::move(inner)), deliveries_(std::move(deliveries)) {}
  std::expected<bool, std::string> has_default_output() override { return inner_->has_default_output(); }
  std::expected<std::unique_ptr<platform::AudioStream>, platform::StreamError> open_system(
      platform::SystemCallbacks callbacks) override {
    return inner_->open_system(std::move(callbacks));
  }
  std::expected<std::optional<platform::InputDevice>, std::string> default_input() override {
    return inner_->default_input();
  }
  std::expected<std::unique_ptr<platform::AudioStream>, platform::StreamError> open_mic(
      const platform::InputDevice& device, platform::MicCallbacks callbacks) override {
    deliveries_->open(device.rate, device.channels);
    auto d = deliveries_;
    callbacks.on_float = [d, f = std::move(callbacks.on_float)](std::span<const float> x) {
      d->add(x);
      f(x);
    };
    callbacks.on_int16 = [d, f = std::move(callbacks.on_int16)](std::span<const std::int16_t> x) {
      d->add(x);
      f(x);
    };
    return inner_->open_mic(device, std::move(callbacks));
  }

 private:
  std::unique_ptr<platform::CaptureServer> inner_;
  std::shared_ptr<Deliveries> deliveries_;
};

// Records the default input for `length` of recorded time, then stops as the page does;
// `deliveries`, when given, keeps what the microphone stream handed over.
inline std::vector<float> record_microphone(std::chrono::milliseconds length,
                                            std::shared_ptr<Deliveries> deliveries = nullptr) {
  RealClockFramework fw;
  core::App app{fw};
  platform::AudioConnector connect = linux_adapters::make_pulse_connector();
  if (deliveries) {
    connect = [connect, deliveries](std::chrono::milliseconds deadline)
        -> std::expected<std::unique_ptr<platform::CaptureServer>, std::string> {
      auto server = connect(deadline);
      if (!server) return std::unexpected(server.error());
      return std::make_unique<TimedServer>(std::move(*server), deliveries);
    };
  }
  app.keep(std::make_shared<capture::Platform>(
      capture::Platform{connect, [](core::App&, std::optional<std::string>) {}, {}}));
  auto api = std::make_shared<KeptPieces>();
  capture::RecordingInputs in;
  in.shared = std::make_shared<capture::Shared>();
  in.api = api;
  in.meeting_id = "tone";
  in.mic = true;
  in.limit_ms = 5'400'000;
  auto [started_tx, started_rx] = capture::make_channel<std::expected<void, std::string>>();

  std::promise<std::optional<capture::Outcome>> ran;
  auto outcome = ran.get_future();
  std::thread thread([&, tx = std::move(started_tx)]() mutable {
    try {
      ran.set_value(capture::run(app, in, tx));
    } catch (...) {
      ran.set_exception(std::current_exception());
    }
  });
  // However the waits end, the recording is stopped and its thread joined before the world
  // it uses goes; the loop sees the stop within a tick and the upload here never waits.
  struct Joined {
    capture::Shared& shared;
    std::thread& thread;
    ~Joined() {
      shared.end(capture::Reason::page());
      thread.join();
    }
  } joined{*in.shared, thread};

  std::optional<std::expected<void, std::string>> started;
  fakes::wait_until([&] { return (started = started_rx.try_recv()).has_value(); }, "the microphone to start");
  if (!*started) throw std::runtime_error("the microphone did not start: " + started->error());
  const auto length_ms = static_cast<std::uint64_t>(length.count());
  fakes::wait_until(
      [&] {
        if (in.shared->elapsed_ms.load() >= length_ms) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      },
      "the recording's length", length + fakes::AWAIT_LIMIT);
  in.shared->end(capture::Reason::page());
  if (!fakes::settled(outcome, "the recording's outcome")) throw std::runtime_error("the recording did not run");
  return api->samples();
}

}  // namespace testpulse

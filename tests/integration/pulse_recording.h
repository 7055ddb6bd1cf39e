#pragma once
// A recording of the microphone alone on the sound server that PULSE_SERVER names, through the
// sources and the capture loop as the application runs them, on the real clock: every sample it
// made, as the upload received them.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/recording.h"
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

// Records the default input for `length` of recorded time, then stops as the page does.
inline std::vector<float> record_microphone(std::chrono::milliseconds length) {
  RealClockFramework fw;
  core::App app{fw};
  app.keep(std::make_shared<capture::Platform>(
      capture::Platform{linux_adapters::make_pulse_connector(), [](core::App&, std::optional<std::string>) {}, {}}));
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

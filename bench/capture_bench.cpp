// The sample path's own work against the audio it stands for: 48 kHz stereo from both sources
// down to 16 kHz mono, mixed and made 16-bit, and a 60-second piece wrapped as WAV. Each reports
// "x_realtime": seconds of audio handled per second of one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "capture/audio.h"
#include "capture/upload.h"
#include "fakes/fake_clock.h"

#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr std::size_t SOURCE_RATE = 48'000;
constexpr std::size_t CALLBACK_FRAMES = 480;  // 10 ms, a usual callback size
constexpr double SECONDS = 1.0;

std::vector<float> stereo_tone(std::size_t frames, float freq) {
  std::vector<float> s(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = 0.5f * std::sin(6.2831853f * freq * static_cast<float>(i) / SOURCE_RATE);
    s[2 * i] = v;
    s[2 * i + 1] = -v;
  }
  return s;
}

void BM_ResampleAndMix48kStereo(benchmark::State& st) {
  const auto frames = static_cast<std::size_t>(SOURCE_RATE * SECONDS);
  const auto system = stereo_tone(frames, 440.0f);
  const auto mic = stereo_tone(frames, 523.0f);
  std::vector<float> batch;
  std::vector<float> mixed;
  std::vector<std::int16_t> pcm;
  for (auto _ : st) {
    auto rs = *capture::audio::Resampler::create(SOURCE_RATE);
    auto rm = *capture::audio::Resampler::create(SOURCE_RATE);
    capture::audio::Mixer mixer;
    mixed.clear();
    pcm.clear();
    for (std::size_t at = 0; at < frames; at += CALLBACK_FRAMES) {
      const std::span chunk_s(system.data() + 2 * at, 2 * CALLBACK_FRAMES);
      const std::span chunk_m(mic.data() + 2 * at, 2 * CALLBACK_FRAMES);
      batch.clear();
      rs.push(capture::audio::downmix_interleaved(chunk_s, 2), batch);
      mixer.push_system(batch);
      batch.clear();
      rm.push(capture::audio::downmix_interleaved(chunk_m, 2), batch);
      mixer.push_mic(batch);
      // The loop's tick asks for what the clock says: here, what one callback stands for.
      const std::size_t before = mixed.size();
      mixer.mix(CALLBACK_FRAMES / 3, mixed);
      capture::audio::convert(std::span(mixed).subspan(before), pcm);
    }
    benchmark::DoNotOptimize(pcm.data());
    benchmark::ClobberMemory();
  }
  st.counters["x_realtime"] =
      benchmark::Counter(SECONDS * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleAndMix48kStereo)->Unit(benchmark::kMillisecond);

void BM_WavPiece60s(benchmark::State& st) {
  std::vector<std::int16_t> piece(capture::audio::PIECE_SAMPLES);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::int16_t>(i * 7);
  for (auto _ : st) {
    auto file = capture::audio::wav(piece);
    benchmark::DoNotOptimize(file->data());
  }
  st.counters["x_realtime"] = benchmark::Counter(60.0 * static_cast<double>(st.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WavPiece60s)->Unit(benchmark::kMillisecond);

// Resident memory of the process in MiB (/proc/self/statm).
double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// A service that accepts every piece at once.
class AcceptingApi : public capture::upload::Api {
 public:
  capture::upload::Outcome put_piece(std::uint64_t, const std::vector<std::uint8_t>&) override { return {}; }
  capture::upload::Outcome finish() override { return {}; }
  void delete_meeting() override {}
};

// One hour of recording as the capture loop runs it (ticks of 100 ms: both sources' callbacks,
// the mix, 16-bit samples, a piece every 60 s) with the upload keeping up. The resident memory
// after the first minute and after the hour should be the same.
void BM_OneHourMemory(benchmark::State& st) {
  constexpr std::size_t TICK_FRAMES = SOURCE_RATE / 10;
  const auto system = stereo_tone(TICK_FRAMES, 440.0f);
  const auto mic = stereo_tone(TICK_FRAMES, 523.0f);
  double first_minute = 0, hour = 0;
  for (auto _ : st) {
    fakes::FakeClock clock;
    auto shared = std::make_shared<capture::Shared>();
    auto [pieces, pieces_rx] = capture::make_channel<capture::Piece>(20);
    auto [results_tx, results] = capture::make_channel<capture::upload::UploadError>();
    std::thread worker(capture::upload::worker, std::move(pieces_rx), std::move(results_tx), shared,
                       std::make_shared<AcceptingApi>(), std::ref(clock));
    auto rs = *capture::audio::Resampler::create(SOURCE_RATE);
    auto rm = *capture::audio::Resampler::create(SOURCE_RATE);
    capture::audio::Mixer mixer;
    std::vector<float> batch, mixed;
    std::vector<std::int16_t> buffer;
    std::uint64_t index = 0;
    for (int tick = 0; tick < 36'000; ++tick) {
      batch.clear();
      rs.push(capture::audio::downmix_interleaved(system, 2), batch);
      mixer.push_system(batch);
      batch.clear();
      rm.push(capture::audio::downmix_interleaved(mic, 2), batch);
      mixer.push_mic(batch);
      mixed.clear();
      mixer.mix(1'600, mixed);
      capture::audio::convert(mixed, buffer);
      while (buffer.size() >= capture::audio::PIECE_SAMPLES) {
        auto wav = *capture::audio::wav(std::span(buffer).first(capture::audio::PIECE_SAMPLES));
        buffer.erase(buffer.begin(), buffer.begin() + capture::audio::PIECE_SAMPLES);
        shared->queued.fetch_add(1);
        if (pieces.try_send(capture::Piece{std::move(wav), index++}) != capture::SendResult::sent)
          shared->queued.fetch_sub(1);
      }
      if (tick == 600) first_minute = rss_mib();
    }
    hour = rss_mib();
    pieces.reset();
    worker.join();
    benchmark::DoNotOptimize(shared->sent.load());
  }
  st.counters["rss_mib_1min"] = first_minute;
  st.counters["rss_mib_60min"] = hour;
  st.counters["x_realtime"] = benchmark::Counter(3600.0 * static_cast<double>(st.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneHourMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

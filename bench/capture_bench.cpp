// The sample path's own work against the audio it stands for: 48 kHz stereo from both sources
// down to 16 kHz mono, mixed and made 16-bit, and a 60-second piece wrapped as WAV. Each reports
// "x_realtime": seconds of audio handled per second of one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "capture/audio.h"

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

}  // namespace

BENCHMARK_MAIN();

// The capture loop's own work: one tick (drain, mix, level, 16-bit conversion, and every 600th
// tick a 60-second WAV piece) in microseconds, and a simulated hour of recording run as fast as
// the loop allows, with the process's resident memory after 10 and after 60 minutes and its
// peak (it must stay flat: the queues and the piece buffer are bounded).
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture/recorder.h"

namespace {

using namespace std::chrono_literals;

// A /proc/self/status field in kB (VmRSS, VmHWM).
double status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

std::vector<float> tone(std::size_t n, float freq) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.4f * std::sin(6.2831853f * freq * static_cast<float>(i) / 16'000.0f);
  return s;
}

struct Loop {
  std::shared_ptr<capture::Shared> shared = std::make_shared<capture::Shared>();
  std::size_t pieces = 0;
  // The worker keeps up: every piece is taken at once and let go.
  capture::Recorder recorder{shared, 36'000'000,
                             [this](capture::Piece p) {
                               ++pieces;
                               benchmark::DoNotOptimize(p.wav.data());
                               shared->queued.fetch_sub(1);
                               return capture::SendResult::sent;
                             },
                             [](const std::string&) {}};
  platform::MonoTime now{std::chrono::hours(1)};
  const std::vector<float> system = tone(1'600, 440.0f);
  const std::vector<float> mic = tone(1'600, 700.0f);

  void tick() {
    recorder.push_system(system);
    recorder.push_mic(mic);
    now += 100ms;
    recorder.tick(100ms, now);
  }
};

void BM_LoopTick(benchmark::State& st) {
  Loop loop;
  for (auto _ : st) loop.tick();
}
BENCHMARK(BM_LoopTick)->Unit(benchmark::kMicrosecond);

void BM_SimulatedHour(benchmark::State& st) {
  for (auto _ : st) {
    Loop loop;
    for (int i = 0; i < 6'000; ++i) loop.tick();
    const double rss_10 = status_kb("VmRSS");
    for (int i = 0; i < 30'000; ++i) loop.tick();
    const double rss_60 = status_kb("VmRSS");
    st.counters["rss_10min_kB"] = rss_10;
    st.counters["rss_60min_kB"] = rss_60;
    st.counters["peak_kB"] = status_kb("VmHWM");
    st.counters["pieces"] = static_cast<double>(loop.pieces);
  }
}
BENCHMARK(BM_SimulatedHour)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

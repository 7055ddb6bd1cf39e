#pragma once
// The sample path of a recording: every source becomes mono float at 16 kHz, the two sources are
// summed, the sum becomes 16-bit PCM, and each 60-second stretch is wrapped as a WAV file for the
// upload. Plain arithmetic on caller-owned buffers; no threads and no locks here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace capture::audio {

// The one format that leaves the sources: mono 32-bit float at this rate.
inline constexpr std::uint32_t SAMPLE_RATE = 16'000;
// Samples in one upload piece: 60 seconds.
inline constexpr std::size_t PIECE_SAMPLES = 960'000;
// How far one source may run ahead of the clock before its oldest samples go: 2 seconds.
inline constexpr std::size_t LAG_LIMIT = 32'000;
inline constexpr std::size_t WAV_HEADER_BYTES = 44;

// Area averaging onto the 16 kHz timeline: each output is the mean of the source signal over one
// window of `ratio` source samples, and a source sample that straddles two windows is split between
// them. The partial window carries over to the next push, so batch boundaries leave no seam.
class Resampler {
 public:
  // Refuses rates that are not finite or below 1 Hz: those would make no output or nearly
  // unbounded output for each input sample.
  static std::expected<Resampler, std::string> create(double rate);

  // Appends the finished 16 kHz samples to `out`; never removes anything from it.
  void push(std::span<const float> input, std::vector<float>& out);

  double ratio() const { return ratio_; }
  double acc() const { return acc_; }
  double filled() const { return filled_; }

 private:
  explicit Resampler(double ratio) : ratio_(ratio) {}

  double ratio_;       // source samples per output sample; always > 0
  double acc_ = 0.0;   // weighted sum of the output sample being built
  double filled_ = 0.0;  // source weight gathered for it; 0 <= filled_ < ratio_ between pushes
};

// Mono from samples interleaved over `channels`: a plain copy below two channels, else the mean of
// each whole frame (a trailing partial frame is dropped).
std::vector<float> downmix_interleaved(std::span<const float> samples, std::size_t channels);

// The two sources' queues and their sum. Output is paced by the caller's clock, not by the data:
// a source that is behind contributes silence, one that is ahead keeps at most LAG_LIMIT samples
// beyond what is asked for.
class Mixer {
 public:
  void push_system(std::span<const float> batch) { system_.push(batch); }
  void push_mic(std::span<const float> batch) { mic_.push(batch); }

  // Appends n mixed samples to `out`: system plus microphone, clamped to -1..1.
  void mix(std::size_t n, std::vector<float>& out) {
    prepare(n, 0);
    take(n, out);
  }
  // Before a mix of n samples that ends `ahead` samples before the caller's present. A source
  // that ran dry (gave silence) and has delivered since gets silence in front of what it
  // delivered, up to n + ahead samples: its newest sample goes to the present, where it
  // belongs, and not to the front of the mix. Then the lag rule drops each queue's oldest
  // samples down to n + LAG_LIMIT.
  void prepare(std::size_t n, std::size_t ahead);
  // The sum of the next n samples, without `prepare`: a catch-up mixed in several takes
  // prepares once for all of them, so that what waited within the limit is heard. A queue
  // that falls short has run dry.
  void take(std::size_t n, std::vector<float>& out);

  // While paused the queues are emptied so that nothing stale is mixed after a resume.
  void clear();

  std::size_t system_queued() const { return system_.size(); }
  std::size_t mic_queued() const { return mic_.size(); }

 private:
  // First in, first out over one vector: taking from the front only moves an index, and the
  // consumed front is given back once it is the larger half.
  class Queue {
   public:
    void push(std::span<const float> batch);
    std::size_t size() const { return data_.size() - head_; }
    void drop_front(std::size_t count);
    // Puts `count` samples of silence before the oldest one.
    void pad_front(std::size_t count);
    const float* front() const { return data_.data() + head_; }
    void clear();

    bool dry = false;  // the last take found fewer samples than it asked for

   private:
    std::vector<float> data_;
    std::size_t head_ = 0;
  };

  Queue system_;
  Queue mic_;
};

// One mixed sample as 16-bit PCM: clamped, scaled by 32768 below zero and 32767 otherwise, rounded
// half away from zero; not-a-number gives 0.
std::int16_t to_i16(float x);

// Appends the 16-bit form of every sample to `out`.
void convert(std::span<const float> mixed, std::vector<std::int16_t>& out);

// A complete WAV file (16 kHz, mono, 16-bit PCM, no chunk beyond "fmt " and "data") of exactly
// 44 + 2n bytes. Fails only when the sizes would not fit the header's 32-bit fields.
std::expected<std::vector<std::uint8_t>, std::string> wav(std::span<const std::int16_t> samples);

}  // namespace capture::audio

#pragma once
// The two sources' side of the sample path: what the system-audio stream and the microphone
// stream hand over becomes batches of mono 16 kHz float. Both run on the audio library's own
// callback threads, so nothing here waits: a batch goes to `send`, which must not block.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/audio.h"
#include "capture/shared.h"

namespace capture {

// Mono float at 16 kHz; never empty once it is sent.
using SampleBatch = std::vector<float>;
// The sending end of a source's channel. A failed send (the loop is gone) is not our concern.
using BatchSender = std::function<void(SampleBatch)>;

namespace sck {

// Linear PCM float flag of a format description's flags.
inline constexpr std::uint32_t FORMAT_FLAG_FLOAT = 1u << 0;

// What the system-audio stream says of a buffer's samples.
struct FormatDescription {
  bool audio = true;  // the media type is audio
  double sample_rate = 0.0;
  std::uint32_t bits_per_channel = 0;
  std::uint32_t format_flags = 0;
};

// One buffer of a buffer list: interleaved over `channels`, or one channel of non-interleaved
// audio when the list holds several.
struct AudioBuffer {
  std::uint32_t channels = 1;
  std::span<const std::byte> data;
};

// One delivery of the system-audio stream, as its adapter found it.
struct SampleBuffer {
  bool audio_output = true;                            // false: a screen frame
  std::optional<FormatDescription> format;             // absent when the stream gave none
  std::optional<std::vector<AudioBuffer>> buffers;     // absent when they could not be read
};

// The system-audio stream's output handler. Buffers already at 16 kHz take no lock; the rest go
// through one resampler, kept while the rate stays within 1 Hz so that its carried window
// survives from one buffer to the next.
class Handler {
 public:
  explicit Handler(BatchSender sender) : sender_(std::move(sender)) {}

  void on_buffer(const SampleBuffer& buffer);

  // The resampler in use and the rate it was made for, if one was made.
  struct Current {
    double rate;
    audio::Resampler resampler;
  };
  std::optional<Current> current_resampler() const;

 private:
  BatchSender sender_;
  mutable std::mutex mutex_;
  std::optional<Current> resampler_;  // under mutex_
};

}  // namespace sck

// The microphone stream's data callback state: one per stream, touched only by the audio
// library's callback thread. Its arrays keep their capacity from call to call.
class MicInput {
 public:
  // The stream's device rate in whole hertz and its channel count; the audio library refuses a
  // stream with no channel or a rate below 1 Hz, and so does this.
  static std::expected<MicInput, std::string> create(std::uint32_t rate, std::uint16_t channels,
                                                      BatchSender sender);

  // One callback's interleaved samples, in whichever of the two formats the stream was opened in.
  void on_samples(std::span<const float> samples);
  void on_samples(std::span<const std::int16_t> samples);

  const audio::Resampler& resampler() const { return resampler_; }

 private:
  MicInput(std::uint16_t channels, audio::Resampler resampler, BatchSender sender)
      : sender_(std::move(sender)), channels_(channels), resampler_(resampler) {}

  void deliver();

  BatchSender sender_;
  std::vector<float> scratch_;
  std::vector<float> out_;
  std::uint16_t channels_;
  audio::Resampler resampler_;
};

// The streams' error callbacks: the recording goes on and the page shows which source failed
// and why.
void mic_error(Shared& shared, std::string_view error);
void system_error(Shared& shared, std::string_view error);

}  // namespace capture

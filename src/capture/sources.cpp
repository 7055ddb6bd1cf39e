#include "capture/sources.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace capture {

namespace {

// A buffer's bytes as mono float: 32-bit float or 16-bit integer samples only; any other layout
// gives nothing. memcpy because the stream promises no alignment.
std::vector<float> buffer_samples(const sck::AudioBuffer& buffer, std::uint32_t bits, bool is_float) {
  std::vector<float> samples;
  const auto& data = buffer.data;
  if (data.data() == nullptr || data.empty()) return samples;
  if (is_float && bits == 32) {
    samples.resize(data.size() / 4);
    std::memcpy(samples.data(), data.data(), samples.size() * 4);
  } else if (!is_float && bits == 16) {
    samples.resize(data.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::int16_t v;
      std::memcpy(&v, data.data() + 2 * i, 2);
      samples[i] = static_cast<float>(v) / 32768.0f;
    }
  } else {
    return samples;
  }
  if (buffer.channels >= 2) return audio::downmix_interleaved(samples, buffer.channels);
  return samples;
}

}  // namespace

namespace sck {

void Handler::on_buffer(const SampleBuffer& buffer) {
  if (!buffer.audio_output || !buffer.format || !buffer.buffers) return;
  const FormatDescription& fmt = *buffer.format;
  double rate = audio::SAMPLE_RATE;
  std::uint32_t bits = 32;
  bool is_float = false;
  if (fmt.audio) {
    if (fmt.sample_rate > 0) rate = fmt.sample_rate;
    if (fmt.bits_per_channel != 0) bits = fmt.bits_per_channel;
    is_float = (fmt.format_flags & FORMAT_FLAG_FLOAT) != 0;
  }

  const auto& list = *buffer.buffers;
  if (list.empty()) return;
  std::vector<std::vector<float>> channels;
  channels.reserve(list.size());
  std::size_t n = std::numeric_limits<std::size_t>::max();
  for (const AudioBuffer& b : list) {
    channels.push_back(buffer_samples(b, bits, is_float));
    n = std::min(n, channels.back().size());
  }
  if (n == 0) return;

  // Separate buffers are the channels of non-interleaved audio, weighed alike.
  SampleBatch mono(n);
  const float divisor = static_cast<float>(channels.size());
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (const auto& c : channels) sum += c[i];
    mono[i] = sum / divisor;
  }

  if (std::abs(rate - audio::SAMPLE_RATE) < 1.0) {
    sender_(std::move(mono));
    return;
  }
  SampleBatch batch;
  {
    std::lock_guard lock(mutex_);
    // A drift below 1 Hz is the same stream; a real change of rate starts a fresh timeline.
    if (!resampler_ || std::abs(resampler_->rate - rate) >= 1.0) {
      auto made = audio::Resampler::create(rate);
      if (!made) return;  // rate is at least 1 Hz here, so this does not happen
      resampler_.emplace(Current{rate, *made});
    }
    resampler_->resampler.push(mono, batch);
  }
  if (!batch.empty()) sender_(std::move(batch));
}

std::optional<Handler::Current> Handler::current_resampler() const {
  std::lock_guard lock(mutex_);
  return resampler_;
}

}  // namespace sck

std::expected<MicInput, std::string> MicInput::create(std::uint32_t rate, std::uint16_t channels,
                                                      BatchSender sender) {
  if (channels == 0) return std::unexpected("the microphone stream has no channel");
  auto resampler = audio::Resampler::create(static_cast<double>(rate));
  if (!resampler) return std::unexpected(resampler.error());
  return MicInput(channels, *resampler, std::move(sender));
}

void MicInput::on_samples(std::span<const float> samples) {
  scratch_.assign(samples.begin(), samples.end());
  deliver();
}

void MicInput::on_samples(std::span<const std::int16_t> samples) {
  scratch_.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    scratch_[i] = static_cast<float>(samples[i]) / 32768.0f;
  }
  deliver();
}

void MicInput::deliver() {
  const std::vector<float> mono = audio::downmix_interleaved(scratch_, channels_);
  out_.clear();
  // Always through the resampler: at 16 kHz it passes samples as they are.
  resampler_.push(mono, out_);
  if (!out_.empty()) sender_(SampleBatch(out_));
}

void mic_error(Shared& shared, std::string_view error) {
  shared.warn("The microphone reported a problem: " + std::string(error));
}

void system_error(Shared& shared, std::string_view error) {
  shared.warn("System audio reported a problem: " + std::string(error));
}

}  // namespace capture

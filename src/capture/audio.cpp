#include "capture/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace capture::audio {

std::expected<Resampler, std::string> Resampler::create(double rate) {
  if (!std::isfinite(rate) || rate < 1.0) return std::unexpected("unusable sample rate");
  return Resampler(std::max(rate / SAMPLE_RATE, std::numeric_limits<double>::min()));
}

void Resampler::push(std::span<const float> input, std::vector<float>& out) {
  for (const float sample : input) {
    const double x = sample;
    double w = 1.0;
    for (;;) {
      const double need = ratio_ - filled_;
      if (w < need) {
        acc_ += w * x;
        filled_ += w;
        break;
      }
      acc_ += need * x;
      out.push_back(static_cast<float>(acc_ / ratio_));
      acc_ = 0.0;
      filled_ = 0.0;
      w -= need;
      // What is left is rounding noise of the subtraction, not a part of the sample.
      if (w <= 1e-12) break;
    }
  }
}

std::vector<float> downmix_interleaved(std::span<const float> samples, std::size_t channels) {
  if (channels < 2) return {samples.begin(), samples.end()};
  const std::size_t frames = samples.size() / channels;
  const float divisor = static_cast<float>(channels);
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * channels;
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
    mono[f] = sum / divisor;
  }
  return mono;
}

void Mixer::Queue::push(std::span<const float> batch) {
  data_.insert(data_.end(), batch.begin(), batch.end());
}

void Mixer::Queue::drop_front(std::size_t count) {
  head_ += std::min(count, size());
  if (head_ == data_.size()) {
    clear();
  } else if (head_ > data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void Mixer::Queue::pad_front(std::size_t count) {
  if (count <= head_) {
    head_ -= count;
    std::fill_n(data_.begin() + static_cast<std::ptrdiff_t>(head_), count, 0.0f);
  } else {
    data_.insert(data_.begin() + static_cast<std::ptrdiff_t>(head_), count, 0.0f);
  }
}

void Mixer::Queue::clear() {
  data_.clear();
  head_ = 0;
}

namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

void Mixer::prepare(std::size_t n, std::size_t ahead) {
  const std::size_t rejoin = saturating_add(n, ahead);
  const std::size_t keep = saturating_add(n, LAG_LIMIT);
  for (Queue* q : {&system_, &mic_}) {
    // Taken up at the front of the mix instead, every later fragment of a source that came
    // back after a gap would have no time to spare, and its ordinary lateness would be
    // silence again.
    if (q->dry && q->size() > 0) {
      if (q->size() < rejoin) q->pad_front(rejoin - q->size());
      q->dry = false;
    }
    if (q->size() > keep) q->drop_front(q->size() - keep);
  }
}

void Mixer::take(std::size_t n, std::vector<float>& out) {
  const std::size_t from_system = std::min(n, system_.size());
  const std::size_t from_mic = std::min(n, mic_.size());
  const float* sys = system_.front();
  const float* mic = mic_.front();
  const std::size_t start = out.size();
  out.resize(start + n);
  float* dst = out.data() + start;
  for (std::size_t j = 0; j < n; ++j) {
    const float sum = (j < from_system ? sys[j] : 0.0f) + (j < from_mic ? mic[j] : 0.0f);
    // Not-a-number passes through unclamped; the 16-bit conversion makes it 0.
    dst[j] = sum < -1.0f ? -1.0f : (sum > 1.0f ? 1.0f : sum);
  }
  system_.drop_front(from_system);
  mic_.drop_front(from_mic);
  if (from_system < n) system_.dry = true;
  if (from_mic < n) mic_.dry = true;
}

void Mixer::clear() {
  system_.clear();
  mic_.clear();
}

std::int16_t to_i16(float x) {
  if (std::isnan(x)) return 0;
  // The product in double is exact (a float times a 16-bit factor), so the half-way test sees
  // the true value; a float product can round onto a half and then away from it.
  const double clamped = x < -1.0f ? -1.0 : (x > 1.0f ? 1.0 : static_cast<double>(x));
  const double y = std::round(clamped * (x < 0.0f ? 32768.0 : 32767.0));
  return static_cast<std::int16_t>(std::clamp(y, -32768.0, 32767.0));
}

void convert(std::span<const float> mixed, std::vector<std::int16_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + mixed.size());
  std::int16_t* dst = out.data() + start;
  for (std::size_t i = 0; i < mixed.size(); ++i) dst[i] = to_i16(mixed[i]);
}

namespace {

std::uint8_t* put_tag(std::uint8_t* p, const char (&tag)[5]) {
  std::memcpy(p, tag, 4);
  return p + 4;
}

std::uint8_t* put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  return p + 2;
}

std::uint8_t* put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return p + 4;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> wav(std::span<const std::int16_t> samples) {
  // The RIFF size (36 + 2n) is the largest field; it must fit 32 bits.
  constexpr std::uint64_t max_samples = (std::numeric_limits<std::uint32_t>::max() - 36u) / 2u;
  if (samples.size() > max_samples) return std::unexpected("too many samples for one WAV file");
  const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());

  std::vector<std::uint8_t> file(WAV_HEADER_BYTES + data_bytes);
  std::uint8_t* p = file.data();
  p = put_tag(p, "RIFF");
  p = put_u32(p, 36 + data_bytes);
  p = put_tag(p, "WAVE");
  p = put_tag(p, "fmt ");
  p = put_u32(p, 16);           // format chunk size
  p = put_u16(p, 1);            // integer PCM
  p = put_u16(p, 1);            // mono
  p = put_u32(p, SAMPLE_RATE);
  p = put_u32(p, SAMPLE_RATE * 2);  // bytes per second
  p = put_u16(p, 2);            // bytes per frame
  p = put_u16(p, 16);           // bits per sample
  p = put_tag(p, "data");
  p = put_u32(p, data_bytes);
  for (const std::int16_t s : samples) p = put_u16(p, static_cast<std::uint16_t>(s));
  return file;
}

}  // namespace capture::audio

/*
 * Checks the capture audio path from raw samples to an uploadable file. The Resampler brings a
 * source rate to 16 kHz by averaging whole windows of input, or by holding and blending inputs
 * when upsampling, and carries a partial window from one push to the next. After it come the
 * interleaved downmix, the Mixer that sums the system and microphone queues, the float-to-16-bit
 * conversion and the WAV wrapper. The SystemAudio fixture feeds fake deliveries to the system
 * stream's Handler and collects every batch it sends. The Microphone tests do the same for
 * MicInput.
 */
#include "capture/audio.h"
#include "capture/sources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using capture::audio::Resampler;

// Records a failure naming the rate if create refuses it.
Resampler resampler(double rate) {
  auto r = Resampler::create(rate);
  EXPECT_TRUE(r.has_value()) << rate;
  return *r;
}

// Pushes one batch into a fresh vector, so the result holds only the outputs this push completed.
std::vector<float> push(Resampler& r, const std::vector<float>& in) {
  std::vector<float> out;
  r.push(in, out);
  return out;
}

// Reads a little-endian 32-bit field. The top byte is cast before its shift so that moving it into
// bit 31 happens in an unsigned type.
std::uint32_t u32_at(const std::vector<std::uint8_t>& f, std::size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<std::uint32_t>(f[at + 3]) << 24;
}

// At 24 kHz the ratio is 1.5, so the first output is (0.3 + half of 0.6) / 1.5 = 0.4 and the
// second is (the other half of 0.6 + 0.9) / 1.5 = 0.8, which leaves nothing filled. At 48 kHz each
// output is the plain mean of three inputs: 100 inputs give 33 outputs and leave the last input
// alone in the window, so filled is 1 and acc holds that input.
TEST(Resampler, GivenFigures) {
  auto r24 = resampler(24'000);
  const auto out24 = push(r24, {0.3f, 0.6f, 0.9f});
  ASSERT_EQ(out24.size(), 2u);
  EXPECT_FLOAT_EQ(out24[0], 0.4f);
  EXPECT_FLOAT_EQ(out24[1], 0.8f);
  EXPECT_EQ(r24.filled(), 0.0);

  auto r48 = resampler(48'000);
  std::vector<float> in(100);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 100.0f;
  const auto out48 = push(r48, in);
  ASSERT_EQ(out48.size(), 33u);
  for (std::size_t k = 0; k < out48.size(); ++k) {
    const double mean = (double{in[3 * k]} + in[3 * k + 1] + in[3 * k + 2]) / 3.0;
    EXPECT_FLOAT_EQ(out48[k], static_cast<float>(mean)) << k;
  }
  EXPECT_EQ(r48.filled(), 1.0);
  EXPECT_EQ(r48.acc(), double{in[99]});
}

// A ratio of one makes every window a single input, so out-of-range and tiny values come back
// equal to what went in.
TEST(Resampler, SixteenKilohertzPassesSamplesUnchanged) {
  auto r = resampler(16'000);
  const std::vector<float> in = {0.1f, -0.7f, 1.5f, -3.0f, 1e-7f, 0.0f};
  EXPECT_EQ(push(r, in), in);
  EXPECT_EQ(r.filled(), 0.0);
}

// A batch cut anywhere gives the same output as the whole batch: the partial window carries over.
TEST(Resampler, EveryRateOutputCountAndSeamlessAcrossBatches) {
  for (const double rate : {8'000.0, 11'025.0, 16'000.0, 22'050.0, 24'000.0, 32'000.0, 44'100.0,
                            48'000.0, 88'200.0, 96'000.0, 176'400.0, 192'000.0}) {
    const std::size_t n = static_cast<std::size_t>(rate);  // one second of the source
    std::vector<float> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = std::sin(static_cast<float>(i) * 0.01f);

    auto whole = resampler(rate);
    const auto expected = push(whole, in);
    // One second of any rate is 16,000 outputs, give or take the last window's rounding.
    EXPECT_NEAR(static_cast<double>(expected.size()), 16'000.0, 1.0) << rate;

    auto pieces = resampler(rate);
    std::vector<float> got;
    // Each piece is 1 + at % 997 long, so lengths run 1, 2, 4, 8 and so on until the wrap, then
    // vary. This cuts windows at many different offsets, and the last piece is shortened to what
    // remains.
    for (std::size_t at = 0; at < n;) {
      const std::size_t len = std::min<std::size_t>(n - at, 1 + at % 997);
      pieces.push(std::span(in).subspan(at, len), got);
      at += len;
    }
    ASSERT_EQ(got.size(), expected.size()) << rate;
    for (std::size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], expected[k], 1e-6) << rate;
    // After any push, the partial window holds less than one output's worth of input, which is
    // ratio inputs long.
    EXPECT_GE(pieces.filled(), 0.0);
    EXPECT_LT(pieces.filled(), pieces.ratio());
  }
}

TEST(Resampler, UpsamplingHoldsOrBlendsTheInput) {
  auto r = resampler(8'000);  // each input covers two outputs
  EXPECT_EQ(push(r, {0.25f, -0.5f}), (std::vector<float>{0.25f, 0.25f, -0.5f, -0.5f}));

  auto r12 = resampler(12'000);  // ratio 0.75: the second output straddles two inputs
  const auto out = push(r12, {1.0f, 0.0f, 0.0f});
  // At ratio 0.75 the first output is three quarters of the 1.0. The second is the last quarter of
  // it plus half of the first 0.0, so 0.25 / 0.75 = 1/3. The third and fourth are zero, and the
  // fourth is not checked.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(out[2], 0.0f);
}

TEST(Resampler, NotANumberSpoilsOnlyItsOwnWindow) {
  auto r = resampler(48'000);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // At 48 kHz the first three inputs form one window, so the NaN spoils only that output and the
  // next three 0.6 values average normally.
  const auto out = push(r, {0.3f, nan, 0.3f, 0.6f, 0.6f, 0.6f});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_FLOAT_EQ(out[1], 0.6f);
}

TEST(Resampler, OutOfRangeSamplesAreNotClamped) {
  auto r = resampler(32'000);
  // At 32 kHz pairs are averaged: (3 + 1) / 2 = 2 and (-4 + -2) / 2 = -3, and both are left
  // outside [-1, 1].
  const auto out = push(r, {3.0f, 1.0f, -4.0f, -2.0f});
  EXPECT_EQ(out, (std::vector<float>{2.0f, -3.0f}));
}

TEST(Resampler, RefusesUnusableRates) {
  // Zero, half a hertz, negative, NaN and infinite rates are refused. 1 Hz is accepted, and its
  // ratio shows the ratio is the source rate over 16,000.
  for (const double rate : {0.0, 0.5, -16'000.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(Resampler::create(rate).has_value()) << rate;
  }
  EXPECT_DOUBLE_EQ(resampler(1.0).ratio(), 1.0 / 16'000.0);
}

TEST(Resampler, AppendsWithoutTouchingWhatIsThere) {
  auto r = resampler(32'000);
  // The 9.0 already in out stays first, and the push only appends the mean of 0.2 and 0.4.
  std::vector<float> out = {9.0f};
  r.push(std::vector<float>{0.2f, 0.4f}, out);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 0.3f}));
}

TEST(Downmix, Interleaved) {
  using capture::audio::downmix_interleaved;
  const std::vector<float> in = {0.2f, 0.4f, -1.0f, 1.0f, 0.5f};
  // With zero or one channel the input comes back as it is. With more, each whole frame becomes
  // the mean of its channels, so six channels over five samples give nothing.
  EXPECT_EQ(downmix_interleaved(in, 0), in);
  EXPECT_EQ(downmix_interleaved(in, 1), in);
  // The fifth sample is half a frame and goes.
  EXPECT_EQ(downmix_interleaved(in, 2), (std::vector<float>{(0.2f + 0.4f) / 2.0f, 0.0f}));
  EXPECT_EQ(downmix_interleaved(in, 3), (std::vector<float>{(0.2f + 0.4f - 1.0f) / 3.0f}));
  EXPECT_TRUE(downmix_interleaved(in, 6).empty());

  // 321 stereo samples hold 160 whole frames and one extra sample.
  std::vector<float> odd(321, 0.5f);
  EXPECT_EQ(downmix_interleaved(odd, 2).size(), 160u);
}

TEST(Mixer, SumsClampsAndFillsSilence) {
  capture::audio::Mixer m;
  m.push_system(std::vector<float>{0.8f, -0.9f, 0.25f, 0.1f});
  m.push_mic(std::vector<float>{0.7f, -0.9f});
  std::vector<float> out;
  // Of the five samples, 0.8 + 0.7 and -0.9 + -0.9 clamp to 1 and -1. The last two system samples
  // pass alone once the microphone queue is empty, and the fifth, with both queues empty, is
  // silence.
  m.mix(5, out);
  EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 0.25f, 0.1f, 0.0f}));
  EXPECT_EQ(m.system_queued(), 0u);
  EXPECT_EQ(m.mic_queued(), 0u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  m.push_mic(std::vector<float>{nan, 0.5f, 0.5f});
  out.clear();
  // The NaN from the microphone survives the clamp into the mixed sample.
  m.mix(1, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(m.mic_queued(), 2u);  // what was not due stays for the next mix
}

TEST(Mixer, SourceAheadKeepsOnlyTheLagLimit) {
  capture::audio::Mixer m;
  // 80,000 samples are five seconds at 16 kHz. Each value is its index over 100,000, so a mixed
  // value shows which sample it came from.
  std::vector<float> five_seconds(80'000);
  for (std::size_t i = 0; i < five_seconds.size(); ++i) five_seconds[i] = i / 100'000.0f;
  m.push_system(five_seconds);
  m.push_mic(std::vector<float>(100, 0.0f));
  std::vector<float> out;
  m.mix(1'600, out);
  // Down to 1,600 + 32,000 before the mix: the oldest 46,400 are gone, the newest mixed first.
  ASSERT_EQ(out.size(), 1'600u);
  EXPECT_EQ(out.front(), five_seconds[46'400]);
  EXPECT_EQ(out.back(), five_seconds[47'999]);
  // The 32,000 samples left are two seconds at 16 kHz.
  EXPECT_EQ(m.system_queued(), 32'000u);
  EXPECT_EQ(m.mic_queued(), 0u);  // a source that is behind is not trimmed
  m.clear();
  EXPECT_EQ(m.system_queued(), 0u);
}

TEST(Pcm16, Rounding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Positive values are scaled by 32767 and negative ones by 32768, halves round away from zero,
  // and results clamp to the 16-bit range with NaN giving 0. For example, 0.5 gives 16383.5 and so
  // 16384, and -1.5 / 32768 gives -1.5 and so -2.
  const std::pair<float, std::int16_t> cases[] = {
      {1.0f, 32767},    {-1.0f, -32768},  {0.5f, 16384},   {-0.5f, -16384},
      {0.0f, 0},        {-0.0f, 0},       {2.0f, 32767},   {-7.5f, -32768},
      {inf, 32767},     {-inf, -32768},   {nan, 0},        {1.0f / 32767.0f, 1},
      {0.49f / 32767.0f, 0}, {-1.5f / 32768.0f, -2}, {-0.5f / 32768.0f, -1},
      // 0x1.0006p-2 times 32767 is 8192.49997...: a float product would round it onto the half.
      {0x1.0006p-2f, 8192},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(capture::audio::to_i16(x), want) << x;

  // convert appends after the existing 7 rather than replacing it.
  std::vector<std::int16_t> out = {7};
  capture::audio::convert(std::vector<float>{0.5f, -1.0f}, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{7, 16384, -32768}));
}

TEST(Wav, HeaderAndSamples) {
  const auto file = capture::audio::wav(std::vector<std::int16_t>{1, -2});
  ASSERT_TRUE(file.has_value());
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E',         //
      'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,                 //
      0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0,             //
      'd', 'a', 't', 'a', 4, 0, 0, 0, 0x01, 0x00, 0xFE, 0xFF,      //
  };
  EXPECT_EQ(*file, expected);

  // An empty input still gets the whole 44-byte header, with a RIFF size of 36 and a data size of
  // 0. The RIFF size is 36 plus the data bytes, so two samples above give 40.
  const auto empty = capture::audio::wav({});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 44u);
  EXPECT_EQ(u32_at(*empty, 4), 36u);
  EXPECT_EQ(u32_at(*empty, 40), 0u);
}

TEST(Wav, SixtySecondPiece) {
  // Sixty seconds at 16 kHz are 960,000 samples, so 1,920,000 data bytes plus the 44-byte header.
  // The first and last samples show that the data starts right after the header and ends at the
  // end of the file.
  std::vector<std::int16_t> piece(960'000, -32768);
  piece.back() = 0x1234;
  const auto file = capture::audio::wav(piece);
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->size(), 1'920'044u);
  const std::vector<std::uint8_t> header = {
      'R', 'I', 'F', 'F', 0x24, 0x4C, 0x1D, 0x00, 'W', 'A', 'V', 'E',  // 1,920,036
      'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,                     //
      0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0,                 //
      'd', 'a', 't', 'a', 0x00, 0x4C, 0x1D, 0x00,                      // 1,920,000
  };
  EXPECT_EQ(std::vector<std::uint8_t>(file->begin(), file->begin() + 44), header);
  EXPECT_EQ((*file)[44], 0x00);
  EXPECT_EQ((*file)[45], 0x80);
  EXPECT_EQ((*file)[1'920'042], 0x34);
  EXPECT_EQ((*file)[1'920'043], 0x12);
}

TEST(Wav, RefusesWhatTheSizeFieldsCannotHold) {
  // Only the length is looked at before the refusal, so a span over nothing real will do.
  const std::span<const std::int16_t> too_long(static_cast<const std::int16_t*>(nullptr),
                                               std::size_t{2'147'483'630});
  // 2,147,483,630 samples are 4,294,967,260 data bytes. Adding the 36 that the RIFF size counts
  // gives 4,294,967,296, one past the largest 32-bit value.
  EXPECT_FALSE(capture::audio::wav(too_long).has_value());
}

// The system stream's deliveries, built from plain float or 16-bit samples.
class SystemAudio : public ::testing::Test {
 protected:
  // Every batch the handler sends is appended to sent, so tests read the deliveries in order.
  capture::sck::Handler handler{[this](capture::SampleBatch b) { sent.push_back(std::move(b)); }};
  std::vector<capture::SampleBatch> sent;
  // Keeps the bytes of each built buffer alive for the whole test.
  std::vector<std::vector<std::byte>> storage;

  // Copies the float samples into fresh bytes, four per sample, for one buffer with the given
  // channel count.
  capture::sck::AudioBuffer buffer_of(const std::vector<float>& samples, std::uint32_t channels = 1) {
    auto& bytes = storage.emplace_back(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return {channels, bytes};
  }

  // Wraps the buffers in a delivery marked usable, with a 32-bit float format at the given rate.
  void deliver(double rate, std::vector<capture::sck::AudioBuffer> buffers) {
    handler.on_buffer({true, capture::sck::FormatDescription{true, rate, 32, capture::sck::FORMAT_FLAG_FLOAT},
                       std::move(buffers)});
  }
  void deliver(double rate, const std::vector<float>& samples) { deliver(rate, {buffer_of(samples)}); }
};

// 16,000.5 is within a hertz of 16 kHz, so it goes straight through without a resampler. 16,001 is
// not, and creates a resampler at that rate.
TEST_F(SystemAudio, RateWithinOneHertzOfSixteenKilohertzSkipsTheResampler) {
  deliver(16'000.5, std::vector<float>{0.1f, 0.2f, 0.3f});
  EXPECT_FALSE(handler.current_resampler().has_value());
  deliver(16'001, std::vector<float>{0.1f, 0.2f, 0.3f});
  ASSERT_TRUE(handler.current_resampler().has_value());
  EXPECT_EQ(handler.current_resampler()->rate, 16'001);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::vector<float>{0.1f, 0.2f, 0.3f}));
}

TEST_F(SystemAudio, ResamplerKeptAcrossSmallDriftAndDirectBuffersReplacedOnRealChange) {
  deliver(48'000, std::vector<float>{0.3f, 0.3f, 0.3f, 0.9f});  // one output, 0.9 carried
  deliver(16'000, std::vector<float>{0.5f});                     // direct, the carry stays
  deliver(48'000.5, std::vector<float>{0.9f, 0.9f});             // completes 0.9, 0.9, 0.9
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FLOAT_EQ(sent[0][0], 0.3f);
  EXPECT_EQ(sent[1], (std::vector<float>{0.5f}));
  ASSERT_EQ(sent[2].size(), 1u);
  EXPECT_FLOAT_EQ(sent[2][0], 0.9f);
  // The 48,000.5 delivery kept the resampler made for 48,000 instead of replacing it, which is how
  // the carried 0.9 completed its window.
  EXPECT_EQ(handler.current_resampler()->rate, 48'000);

  deliver(48'000, std::vector<float>{0.6f});  // carried for the next window
  deliver(44'100, std::vector<float>{0.0f});  // a fresh resampler: the 0.6 is gone
  EXPECT_EQ(handler.current_resampler()->rate, 44'100);
  EXPECT_EQ(handler.current_resampler()->resampler.acc(), 0.0);
  EXPECT_EQ(sent.size(), 3u);  // neither made a whole output, and no batch is empty
}

TEST_F(SystemAudio, SeparateBuffersAreAveragedChannelsInterleavedOnesDownmixed) {
  // Two separate buffers count as two channels. The output has the shorter buffer's 150 samples,
  // and the first is the mean of 0.2 and 0.6, which is 0.4.
  deliver(16'000, {buffer_of(std::vector<float>(160, 0.2f)), buffer_of(std::vector<float>(150, 0.6f))});
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 150u);
  EXPECT_FLOAT_EQ(sent[0][0], 0.4f);

  std::vector<float> stereo(321);
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = i % 2 == 0 ? 0.5f : -0.25f;
  // One interleaved stereo buffer of 321 samples downmixes to 160 frames, the first being (0.5 -
  // 0.25) / 2 = 0.125.
  deliver(16'000, {buffer_of(stereo, 2)});
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1].size(), 160u);
  EXPECT_FLOAT_EQ(sent[1][0], 0.125f);
}

TEST_F(SystemAudio, SixteenBitIntegerSamples) {
  // 16-bit samples are divided by 32768: 16384 gives 0.5, -32768 gives -1 and 1 gives 1/32768.
  const std::int16_t pcm[] = {16384, -32768, 1};
  auto& bytes = storage.emplace_back(sizeof pcm);
  std::memcpy(bytes.data(), pcm, sizeof pcm);
  handler.on_buffer({true, capture::sck::FormatDescription{true, 16'000, 16, 0},
                     std::vector<capture::sck::AudioBuffer>{{1, bytes}}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::vector<float>{0.5f, -1.0f, 1.0f / 32768.0f}));
}

TEST_F(SystemAudio, UnusableDeliveriesSendNothing) {
  const auto samples = buffer_of(std::vector<float>(48, 0.5f));
  using capture::sck::FormatDescription;
  // Refused in turn: a delivery not marked usable, one with no format, one with no buffers, a
  // 24-bit integer format, a 16-bit float format, an empty buffer list, a buffer without data, and
  // a format whose first flag is false.
  const capture::sck::SampleBuffer cases[] = {
      {false, FormatDescription{true, 16'000, 32, capture::sck::FORMAT_FLAG_FLOAT}, std::vector{samples}},
      {true, std::nullopt, std::vector{samples}},
      {true, FormatDescription{true, 16'000, 32, capture::sck::FORMAT_FLAG_FLOAT}, std::nullopt},
      {true, FormatDescription{true, 16'000, 24, 0}, std::vector{samples}},  // 24-bit integer
      {true, FormatDescription{true, 16'000, 16, capture::sck::FORMAT_FLAG_FLOAT}, std::vector{samples}},
      {true, FormatDescription{true, 16'000, 32, capture::sck::FORMAT_FLAG_FLOAT},
       std::vector<capture::sck::AudioBuffer>{}},
      {true, FormatDescription{true, 16'000, 32, capture::sck::FORMAT_FLAG_FLOAT},
       std::vector{samples, capture::sck::AudioBuffer{1, {}}}},  // one channel without data
      // Not audio: 16 kHz, 32 bits and no float flag, which is no format we read.
      {true, FormatDescription{false, 48'000, 32, capture::sck::FORMAT_FLAG_FLOAT}, std::vector{samples}},
  };
  for (const auto& c : cases) handler.on_buffer(c);
  EXPECT_TRUE(sent.empty());
  deliver(48'000, std::vector<float>{0.5f, 0.5f});  // not yet a whole window
  EXPECT_TRUE(sent.empty());
}

TEST(Microphone, DownmixesResamplesAndNeverSendsEmpty) {
  std::vector<capture::SampleBatch> sent;
  // At 48 kHz stereo each frame is averaged to mono, then every three mono samples make one
  // output.
  auto mic = capture::MicInput::create(48'000, 2, [&](capture::SampleBatch b) { sent.push_back(std::move(b)); });
  ASSERT_TRUE(mic.has_value());
  mic->on_samples(std::vector<float>{0.2f, 0.4f, 0.2f, 0.4f});  // two frames: not yet a window
  EXPECT_TRUE(sent.empty());
  const std::int16_t pcm[] = {9830, 9830, 16384, 16384, 0, 0};  // 0.3, 0.5 and 0
  mic->on_samples(std::span(pcm));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 1u);
  // 9830 / 32768 is 0.2999878, so the one window is 0.3, 0.3 and that value. The 0.5 and 0 frames
  // stay behind, filling two of the next window's three places.
  EXPECT_NEAR(sent[0][0], (0.3f + 0.3f + 0.2999878f) / 3.0f, 1e-6);
  EXPECT_EQ(mic->resampler().filled(), 2.0);

  // At 16 kHz mono the samples pass through unchanged, -2.0 included.
  auto plain = capture::MicInput::create(16'000, 1, [&](capture::SampleBatch b) { sent.push_back(std::move(b)); });
  plain->on_samples(std::vector<float>{0.7f, -2.0f});
  EXPECT_EQ(sent.back(), (std::vector<float>{0.7f, -2.0f}));

  // Zero channels and a zero rate are both refused.
  EXPECT_FALSE(capture::MicInput::create(48'000, 0, [](capture::SampleBatch) {}).has_value());
  EXPECT_FALSE(capture::MicInput::create(0, 1, [](capture::SampleBatch) {}).has_value());
}

TEST(Microphone, ErrorBecomesTheWarning) {
  capture::Shared shared;
  shared.warn("No sound is coming in.");
  // The microphone's error replaces the earlier warning and gets the fixed prefix.
  capture::mic_error(shared, "device unplugged");
  EXPECT_EQ(shared.warning(), "The microphone reported a problem: device unplugged");
}

}  // namespace

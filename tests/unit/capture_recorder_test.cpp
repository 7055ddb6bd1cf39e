// One tick of the capture loop at a time, with the recorded time given by the test. The mix runs
// the lead behind the recorded time, and the end's catch-up brings it level.
#include "capture/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <utility>

namespace {

using namespace std::chrono_literals;
using capture::LEAD_SAMPLES;
using capture::Piece;
using capture::Recorder;
using capture::SendResult;

// The 16-bit samples of a WAV piece.
std::vector<std::int16_t> samples_of(const Piece& p) {
  std::vector<std::int16_t> out((p.wav.size() - 44) / 2);
  std::memcpy(out.data(), p.wav.data() + 44, out.size() * 2);
  return out;
}

class RecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<capture::Shared> shared = std::make_shared<capture::Shared>();
  std::vector<Piece> pieces;
  std::vector<std::string> labels;
  SendResult answer = SendResult::sent;
  platform::MonoTime now{std::chrono::hours(1)};

  std::unique_ptr<Recorder> make(std::uint64_t limit_ms = 5'400'000) {
    return std::make_unique<Recorder>(
        shared, limit_ms,
        [this](Piece p) {
          if (answer == SendResult::sent) pieces.push_back(std::move(p));
          return answer;
        },
        [this](const std::string& l) { labels.push_back(l); });
  }
  void tick(Recorder& r, platform::MonoClock::duration d = 100ms) {
    now += d;
    r.tick(d, now);
  }
  void ticks(Recorder& r, int n, platform::MonoClock::duration d = 100ms) {
    for (int i = 0; i < n; ++i) tick(r, d);
  }
  std::optional<std::string> reason_text() {
    auto r = shared->reason();
    if (!r || !r->text()) return std::nullopt;
    return *r->text();
  }
};

TEST_F(RecorderTest, OutputFollowsTheRecordedTimeWhateverTheSourcesDeliver) {
  auto r = make();
  // Nothing at all for 5 s, then a burst of 5 s on the system side, then steady microphone.
  ticks(*r, 50);
  EXPECT_EQ(r->produced(), 80'000u - LEAD_SAMPLES);
  r->push_system(std::vector<float>(80'000, 0.1f));
  tick(*r);
  // The burst lost its oldest samples down to n + 2 s before the mix: 1,600 mixed, 32,000 kept.
  EXPECT_EQ(r->mixer().system_queued(), 32'000u);
  for (int i = 0; i < 49; ++i) {
    r->push_mic(std::vector<float>(1'600, 0.2f));
    tick(*r);
  }
  EXPECT_EQ(shared->elapsed_ms.load(), 10'000u);
  r->catch_up(now);
  EXPECT_EQ(r->produced(), 160'000u);  // exactly 10.0 s recorded
}

// A source that hands its audio over in 100 ms fragments, each some time after its last sample
// was captured, while the loop's ticks come a little late now and then. Every sample has a
// value of its own that the 16-bit conversion keeps exactly, and none is silence, so the
// recording shows where each sample went and where silence took a sample's place.
TEST_F(RecorderTest, AFragmentLateByLessThanTheLeadIsMixedInItsPlace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds starts;  // when its first sample is captured
    std::function<std::chrono::milliseconds(std::size_t fragment)> late;
    bool silence_inside;  // between its first and its last sample
  };
  std::mt19937 random(7);
  auto jitter = [&](std::size_t) { return std::chrono::milliseconds(random() % 81); };
  const std::vector<Case> cases = {
      {"up to 80 ms late, at random", 0ms, jitter, false},
      // The first sample comes long after the recording began, as from a server that takes a
      // while to deliver: silence until it comes, then every fragment still has the lead.
      {"up to 80 ms late, beginning after 1.5 s", 1'500ms, jitter, false},
      {"one fragment later than the lead", 0ms, [](std::size_t f) { return f == 30 ? capture::LEAD + 150ms : 20ms; },
       true},
  };
  auto value = [](std::size_t i) {
    const int k = static_cast<int>(i % 15'000) + 1;
    return static_cast<std::int16_t>(i % 2 ? k : -k);
  };
  constexpr std::size_t FRAGMENT = 1'600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pieces.clear();
    shared = std::make_shared<capture::Shared>();
    auto r = make();
    const platform::MonoTime start = now;
    std::size_t delivered = 0;  // fragments pushed
    std::vector<platform::MonoTime> arrivals;  // of each fragment, in order: none overtakes another
    auto arrival = [&](std::size_t f) {
      while (arrivals.size() <= f) {
        const int g = static_cast<int>(arrivals.size());
        const auto at = start + c.starts + 100ms * (g + 1) + c.late(g);
        arrivals.push_back(arrivals.empty() ? at : std::max(arrivals.back(), at));
      }
      return arrivals[f];
    };
    // What has arrived by now goes to the loop, as the tick's drain takes it.
    auto drain = [&] {
      for (; arrival(delivered) <= now; ++delivered) {
        std::vector<float> batch(FRAGMENT);
        for (std::size_t j = 0; j < FRAGMENT; ++j) batch[j] = value(delivered * FRAGMENT + j) / 32768.0f;
        r->push_mic(batch);
      }
    };
    for (int i = 0; i < 100; ++i) {  // about ten seconds
      const auto interval = 100ms + std::chrono::milliseconds(i % 7 == 3 ? 15 : i % 3);
      now += interval;
      drain();
      r->tick(interval, now);
    }
    // The stop: one more tick's drain, then the end.
    const auto recorded = now - start;
    now += 100ms;
    drain();
    r->catch_up(now);
    ASSERT_EQ(r->produced(), static_cast<std::uint64_t>(recorded / 1us) * 16 / 1000);
    ASSERT_TRUE(r->send_tail());
    ASSERT_EQ(pieces.size(), 1u);
    const auto got = samples_of(pieces[0]);
    ASSERT_EQ(got.size(), r->produced());

    // Every sample that came is there, in order; what else there is, is silence.
    std::size_t next = 0, leading = 0, inside = 0, trailing = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] == 0) {
        ++trailing;
        continue;
      }
      ASSERT_EQ(got[i], value(next)) << "sample " << next << " at " << i;
      (next == 0 ? leading : inside) += std::exchange(trailing, 0);
      ++next;
    }
    // A recording that ends in silence has used up what came.
    EXPECT_TRUE(trailing == 0 || next == delivered * FRAGMENT) << next << " of " << delivered * FRAGMENT;
    if (c.silence_inside) {
      EXPECT_GT(inside, 0u);
    } else {
      EXPECT_EQ(inside, 0u);
      if (c.starts == 0ms) {
        EXPECT_EQ(leading, 0u);
      }
      EXPECT_LT(trailing, FRAGMENT);  // at most the fragment that had not come by the stop
    }
  }
}

TEST_F(RecorderTest, AMicrophoneOnlyRecordingIsTheMicrophoneClampedAndCutEveryMinute) {
  auto r = make();
  for (int i = 0; i < 602; ++i) {  // a minute and the lead
    r->push_mic(std::vector<float>(1'600, i % 2 ? 1.5f : -0.5f));
    tick(*r);
  }
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].index, 0u);
  EXPECT_EQ(pieces[0].wav.size(), 1'920'044u);
  const auto s = samples_of(pieces[0]);
  EXPECT_EQ(s[0], -16384);
  EXPECT_EQ(s[1'600], 32767);
  EXPECT_EQ(shared->queued.load(), 1u);
  EXPECT_FLOAT_EQ(shared->level(), 1.0f);
}

TEST_F(RecorderTest, ALongStallCutsEveryPieceItCoversInOneTick) {
  auto r = make();
  ticks(*r, 10);
  tick(*r, 130s);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].index, 0u);
  EXPECT_EQ(pieces[1].index, 1u);
  EXPECT_EQ(r->produced(), 16'000u * 131 - LEAD_SAMPLES);
}

TEST_F(RecorderTest, ALongStallKeepsTheAudioThatWaitedWithinTheLagLimit) {
  auto r = make();
  // The system source kept delivering through a stall of 120 s (and the mix's lead) and 5 s
  // beyond. The tick drops the oldest 3 s (louder, so that a wrong end trimmed would show) down
  // to n + 2 s once; the whole stall is then heard, in order, and the 2 s ahead stay queued.
  r->push_system(std::vector<float>(16'000 * 3, 0.9f));
  r->push_system(std::vector<float>(16'000 * 122, 0.3f));
  tick(*r, 120s + capture::LEAD);
  EXPECT_EQ(r->mixer().system_queued(), 32'000u);
  ASSERT_EQ(pieces.size(), 2u);
  for (const Piece& p : pieces) {
    const auto s = samples_of(p);
    EXPECT_EQ(std::count(s.begin(), s.end(), std::int16_t{9830}), static_cast<std::ptrdiff_t>(s.size()));
  }
}

TEST_F(RecorderTest, PausedTimeCountsForNothing) {
  auto r = make();
  ticks(*r, 10);
  r->push_mic(std::vector<float>(1'600, 0.5f));
  tick(*r);
  shared->paused.store(true);
  for (int i = 0; i < 6'000; ++i) {  // ten minutes
    r->push_mic(std::vector<float>(1'600, 0.5f));
    tick(*r);
  }
  EXPECT_EQ(shared->elapsed_ms.load(), 1'100u);
  EXPECT_EQ(r->produced(), 17'600u);  // the lead owed at the pause was mixed, not dropped
  EXPECT_EQ(shared->level(), 0.0f);
  EXPECT_EQ(r->mixer().mic_queued(), 0u);
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(labels, std::vector<std::string>{"0:01"});
  shared->paused.store(false);
  tick(*r, 250ms);  // the first tick after the pause counts its whole interval
  EXPECT_EQ(shared->elapsed_ms.load(), 1'350u);
}

TEST_F(RecorderTest, TheLabelMovesOnceASecond) {
  auto r = make();
  ticks(*r, 9);
  EXPECT_TRUE(labels.empty());
  ticks(*r, 1);
  ticks(*r, 651);
  ASSERT_EQ(labels.size(), 66u);
  EXPECT_EQ(labels.front(), "0:01");
  EXPECT_EQ(labels.back(), "1:06");
  for (auto [ms, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0:00"}, {65'000, "1:05"}, {600'000, "10:00"}, {3'599'999, "59:59"}, {3'600'000, "1:00:00"},
           {3'723'000, "1:02:03"}, {36'000'000, "10:00:00"}}) {
    EXPECT_EQ(capture::tray_label(ms), text) << ms;
  }
}

TEST_F(RecorderTest, SilenceWarnsAfterMoreThanTwentySecondsAndSoundClearsIt) {
  auto r = make();
  auto feed = [&](float level, int n) {
    for (int i = 0; i < n; ++i) {
      r->push_mic(std::vector<float>(1'600, level));
      tick(*r);
    }
  };
  ticks(*r, static_cast<int>(capture::LEAD / capture::TICK));  // the lead: nothing mixed yet
  feed(0.011f, 1);  // silence starts at this tick
  feed(0.011f, 200);  // exactly 20 s later: not yet more
  EXPECT_FALSE(shared->warning());
  feed(0.011f, 1);
  EXPECT_EQ(shared->warning(), std::optional<std::string>(capture::SILENCE_WARNING));
  feed(0.012f, 1);  // exactly the threshold counts as sound
  EXPECT_FALSE(shared->warning());

  // Another warning is neither replaced by the silence warning nor cleared by sound.
  shared->warn("The microphone reported a problem: gone");
  feed(0.0f, 250);
  feed(0.5f, 1);
  EXPECT_EQ(shared->warning(), std::optional<std::string>("The microphone reported a problem: gone"));
}

TEST_F(RecorderTest, TheTimeLimitEndsTheRecordingAfterItsFullPiece) {
  auto r = make(60'000);
  ticks(*r, 599);
  EXPECT_FALSE(shared->stop.load());
  tick(*r, 100ms + 2ms);  // a few samples beyond the full piece
  EXPECT_TRUE(shared->stop.load());
  EXPECT_EQ(reason_text(), "That is the 1-minute limit for one meeting, so the recording was saved.");
  r->catch_up(now);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(r->send_tail());
  EXPECT_EQ(pieces.size(), 1u);  // the 32 samples after it are fewer than 5,600
}

TEST_F(RecorderTest, AFullPiecesChannelEndsTheRecordingAsARefusedPiece) {
  auto r = make();
  answer = SendResult::full;
  ticks(*r, 602);
  EXPECT_TRUE(shared->stop.load());
  EXPECT_EQ(reason_text(), capture::TOO_SLOW);
  EXPECT_EQ(shared->queued.load(), 0u);
  EXPECT_TRUE(r->piece_refused());
}

// What is left in the piece buffer when the loop ends.
TEST_F(RecorderTest, TheLastPiece) {
  struct Case {
    std::uint64_t produced;
    std::vector<std::size_t> sizes;  // samples of every piece sent, the last one included
  };
  for (const Case& c : std::vector<Case>{
           {8'000, {}},                   // under a second, no piece: nothing is uploaded
           {16'000, {16'000}},            // one second is enough
           {19'200, {19'200}},
           {963'200, {960'000}},          // 3,200 left over after a piece are dropped
           {968'000, {960'000, 8'000}},
       }) {
    SCOPED_TRACE(c.produced);
    pieces.clear();
    shared = std::make_shared<capture::Shared>();
    auto r = make();
    tick(*r, std::chrono::microseconds(c.produced * 1'000'000 / 16'000));
    r->catch_up(now);
    ASSERT_EQ(r->produced(), c.produced);
    EXPECT_TRUE(r->send_tail());
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      sizes.push_back(samples_of(pieces[i]).size());
      EXPECT_EQ(pieces[i].index, i);
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(shared->queued.load(), c.sizes.size());
  }
}

TEST_F(RecorderTest, ATailThatCannotBeHandedOverIsOnlyAWarning) {
  auto r = make();
  ticks(*r, 20);
  answer = SendResult::closed;
  EXPECT_FALSE(r->send_tail());
  EXPECT_EQ(shared->warning(), std::optional<std::string>(capture::LAST_SECONDS_LOST));
  EXPECT_FALSE(r->piece_refused());
  EXPECT_FALSE(shared->reason());
  EXPECT_EQ(shared->queued.load(), 0u);
}

}  // namespace

#pragma once
// The capture loop's own state and one tick of it: output is paced by the recorded time, not by
// the data. Each tick mixes exactly the samples that the recorded time calls for, a fixed lead
// behind it (a source later than the lead gives silence, one running ahead keeps at most 2
// seconds of backlog), measures the level, warns after 20 seconds of silence, converts to
// 16-bit and cuts a WAV piece every 60 seconds. Touched by the recording thread only; what
// others read goes through `Shared`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/audio.h"
#include "capture/channel.h"
#include "capture/shared.h"
#include "capture/upload.h"
#include "platform/clock.h"

namespace capture {

inline constexpr std::chrono::milliseconds TICK{100};
inline constexpr float LEVEL_THRESHOLD = 0.012f;
inline constexpr std::chrono::seconds SILENCE_TIME{20};
inline constexpr std::size_t SHORTEST_LAST_PIECE = 5'600;
inline constexpr std::uint64_t LEAST_UPLOAD = 16'000;
// The most samples mixed in one step. A tick that covers a long stall (a debugger, a machine
// held up) trims the queues once to the lag rule and then mixes in steps of this size, so that
// what the queues held within the limit is heard and no step allocates more than this.
inline constexpr std::size_t MIX_STEP = 16'000;
// How far behind the recorded time the mix runs. A source hands its audio over in fragments,
// each a little late (the server's fragment, its thread held up by a busy machine): a sample
// that comes within the lead of its time is mixed in its place, not replaced by silence. Two
// ticks, ten of the sound server's fragments: far above ordinary jitter, and nothing a user
// sees, since the elapsed time and the label stay on the recorded time and a pause or the end
// mixes the lead that is still owed.
inline constexpr std::chrono::milliseconds LEAD{200};
inline constexpr std::uint64_t LEAD_SAMPLES = audio::SAMPLE_RATE * LEAD.count() / 1000;

inline constexpr const char* SILENCE_WARNING =
    "No sound is coming in. Check the microphone, and that the call is playing through this "
    "computer.";
inline constexpr const char* TOO_SLOW =
    "The connection is too slow to keep up: the last minute of audio could not be sent.";
inline constexpr const char* LAST_SECONDS_LOST = "The last seconds could not be sent.";

// "m:ss" below an hour, "h:mm:ss" from an hour on.
std::string tray_label(std::uint64_t elapsed_ms);

class Recorder {
 public:
  // Hands a piece to the upload worker without waiting.
  using Offer = std::function<SendResult(Piece)>;
  // Shows a new status-bar label.
  using Label = std::function<void(const std::string&)>;

  Recorder(std::shared_ptr<Shared> shared, std::uint64_t limit_ms, Offer offer, Label label);

  void push_system(std::span<const float> batch) { mixer_.push_system(batch); }
  void push_mic(std::span<const float> batch) { mixer_.push_mic(batch); }

  // The part of a tick after the drain and the stop test: `interval` since the last tick,
  // `now` on the monotonic clock.
  void tick(platform::MonoClock::duration interval, platform::MonoTime now);

  // Mixes the lead still owed, from what the sources have delivered, so that the output
  // reaches the recorded time: at the end, before the last piece, and when a pause begins.
  void catch_up(platform::MonoTime now);

  // At the end of the loop: the last piece, when any upload is allowed and there is one.
  // False when there was a tail to send and it could not be handed over.
  bool send_tail();

  std::uint64_t produced() const { return produced_; }
  const audio::Mixer& mixer() const { return mixer_; }
  std::uint64_t pieces() const { return pieces_; }
  // A full piece was refused by the pieces channel: a minute of audio will never reach the
  // service.
  bool piece_refused() const { return piece_refused_; }

 private:
  // The samples that the recorded time calls for.
  std::uint64_t recorded_samples() const;
  // Mixes what lies between produced and `due`.
  void mix_up_to(std::uint64_t due, platform::MonoTime now);
  void cut_pieces();
  bool offer(Piece piece);

  std::shared_ptr<Shared> shared_;
  std::uint64_t limit_ms_;
  Offer offer_;
  Label label_;

  audio::Mixer mixer_;
  platform::MonoClock::duration recorded_{0};
  std::uint64_t produced_ = 0;
  std::vector<std::int16_t> buffer_;  // not yet cut into a piece
  std::uint64_t pieces_ = 0;          // cut so far: the index of the next one
  std::optional<platform::MonoTime> silence_start_;
  std::uint64_t label_second_ = 0;
  bool piece_refused_ = false;
  std::vector<float> mixed_;  // one step's samples; keeps its capacity
};

}  // namespace capture

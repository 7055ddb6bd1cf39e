/*
 * Turns the capture thread's clock ticks into mixed 16-bit audio and upload pieces. tick advances
 * the recorded time unless paused and asks mix_up_to for everything due except the last
 * LEAD_SAMPLES. mix_up_to pulls the mixer in MIX_STEP takes, converts into buffer_, and lets
 * cut_pieces wrap each full 60-second stretch as a WAV handed to offer. The shared record carries
 * elapsed time, level, warnings and the queued count to the status readers, and its end() stops
 * the recording. send_tail closes the recording by wrapping whatever is left.
 */
#include "capture/recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace capture {

// Milliseconds as m:ss below one hour and as h:mm:ss from there on; 3,725,000 gives 1:02:05.
std::string tray_label(std::uint64_t e) {
  char text[48];
  if (e < 3'600'000) {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(e / 60'000),
                  static_cast<unsigned long long>((e / 1000) % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(e / 3'600'000),
                  static_cast<unsigned long long>((e / 60'000) % 60),
                  static_cast<unsigned long long>((e / 1000) % 60));
  }
  return text;
}

Recorder::Recorder(std::shared_ptr<Shared> shared, std::uint64_t limit_ms, Offer offer, Label label)
    : shared_(std::move(shared)), limit_ms_(limit_ms), offer_(std::move(offer)), label_(std::move(label)) {}

namespace {

// Whole seconds of a duration and the nanoseconds beyond them.
std::pair<std::uint64_t, std::uint64_t> seconds_and_nanos(platform::MonoClock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint64_t>(nanos.count())};
}

}  // namespace

// Truncates toward zero: 1.5 s of recorded time gives 24,000 samples, so the count never runs
// ahead of the clock.
std::uint64_t Recorder::recorded_samples() const {
  const auto [secs, nanos] = seconds_and_nanos(recorded_);
  const double seconds = static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
  return static_cast<std::uint64_t>(audio::SAMPLE_RATE * seconds);
}

void Recorder::catch_up(platform::MonoTime now) { mix_up_to(recorded_samples(), now); }

void Recorder::tick(platform::MonoClock::duration interval, platform::MonoTime now) {
  // While paused, recorded_ stands still, so neither the elapsed time nor the limit counts the
  // pause.
  if (shared_->paused.load(std::memory_order_acquire)) {
    // What came before the pause is kept; what comes during it is not.
    catch_up(now);
    mixer_.clear();
    shared_->set_level(0.0f);
    return;
  }
  recorded_ += interval;
  const std::uint64_t recorded = recorded_samples();
  // Holds LEAD_SAMPLES back behind the clock so that a source delivering slightly late is still
  // mixed in place; until the lead is passed, nothing is mixed.
  mix_up_to(recorded > LEAD_SAMPLES ? recorded - LEAD_SAMPLES : 0, now);

  const auto [secs, nanos] = seconds_and_nanos(recorded_);
  const std::uint64_t elapsed = secs * 1000 + nanos / 1'000'000;
  shared_->elapsed_ms.store(elapsed, std::memory_order_release);
  // The tray label changes only when the whole second does, not on every tick.
  if (elapsed / 1000 != label_second_) {
    label_(tray_label(elapsed));
    label_second_ = elapsed / 1000;
  }
  if (elapsed >= limit_ms_) {
    shared_->end(Reason::notice("That is the " + std::to_string(limit_ms_ / 60'000) +
                                "-minute limit for one meeting, so the recording was saved."));
  }
}

void Recorder::mix_up_to(std::uint64_t due, platform::MonoTime now) {
  if (due <= produced_) return;
  const auto n = static_cast<std::size_t>(due - produced_);
  const std::uint64_t recorded = recorded_samples();
  // The held-back lead is prepare's `ahead`, so a source that came back after running dry has its
  // newest sample placed at the present; one prepare covers every step below.
  mixer_.prepare(n, static_cast<std::size_t>(recorded > due ? recorded - due : 0));
  float level = 0.0f;
  for (std::size_t done = 0; done < n;) {
    const std::size_t step = std::min(MIX_STEP, n - done);
    mixed_.clear();
    mixer_.take(step, mixed_);
    for (float x : mixed_) level = std::max(level, std::abs(x));
    audio::convert(mixed_, buffer_);
    // Cutting after each step keeps buffer_ below one piece plus one step.
    cut_pieces();
    done += step;
    produced_ += step;
  }
  shared_->set_level(level);

  if (level >= LEVEL_THRESHOLD) {
    shared_->with_warning([](std::optional<std::string>& w) {
      // Returning sound withdraws only the silence warning; any other warning stays.
      if (w && w->starts_with("No sound")) w.reset();
    });
    silence_start_.reset();
    return;
  }
  if (!silence_start_) silence_start_ = now;
  // Silence must last longer than SILENCE_TIME on `now` before it warns, and it never replaces a
  // warning that is already set.
  if (now - *silence_start_ > SILENCE_TIME) {
    shared_->with_warning([](std::optional<std::string>& w) {
      if (!w) w = SILENCE_WARNING;
    });
  }
}

void Recorder::cut_pieces() {
  while (buffer_.size() >= audio::PIECE_SAMPLES) {
    auto wav = audio::wav(std::span(buffer_).first(audio::PIECE_SAMPLES));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(audio::PIECE_SAMPLES));
    // The index advances for a refused piece too, so later indices still match their place in the
    // recording.
    const std::uint64_t index = pieces_++;
    // A full piece always fits the header's fields.
    if (!wav || !offer(Piece{std::move(*wav), index})) {
      piece_refused_ = true;
      shared_->end(Reason::error(TOO_SLOW));
    }
  }
}

bool Recorder::offer(Piece piece) {
  // Raised before the hand-off so the worker, which lowers it when done, cannot lower it first;
  // taken back when the piece is not sent.
  shared_->queued.fetch_add(1, std::memory_order_acq_rel);
  if (offer_(std::move(piece)) == SendResult::sent) return true;
  shared_->queued.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

bool Recorder::send_tail() {
  // Decided before anything is dropped: a tail may go only after a cut piece, or once LEAST_UPLOAD
  // samples were produced.
  const bool allowed = pieces_ > 0 || produced_ >= LEAST_UPLOAD;
  if (buffer_.empty()) return true;
  // A short tail after pieces is dropped; a short sole recording is padded with silence up to
  // SHORTEST_LAST_PIECE.
  if (buffer_.size() < SHORTEST_LAST_PIECE) {
    if (pieces_ > 0) {
      buffer_.clear();
      return true;
    }
    buffer_.resize(SHORTEST_LAST_PIECE, 0);
  }
  auto wav = audio::wav(buffer_);
  buffer_.clear();
  if (!allowed) return true;  // under a second and no piece: nothing worth keeping was recorded
  if (wav && offer(Piece{std::move(*wav), pieces_})) return true;
  shared_->warn(LAST_SECONDS_LOST);
  return false;
}

}  // namespace capture

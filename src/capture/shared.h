#pragma once
// What one recording shares between the command bodies, the recording thread, the upload
// worker and the microphone's error callback (each holds a shared pointer). Flags are stored
// with release and read with acquire ordering; counters change by atomic additions; readers
// take each value on its own.
#include <atomic>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/locked.h"

namespace capture {

// Why a recording ends. The first one recorded wins.
struct Reason {
  struct Page {};    // meeting_capture_stop
  struct Shell {};   // "Stop Recording" in the menu, or a quit while recording
  struct Notice {    // the time limit, or the service's "daily_cap" / "too_long"
    std::string text;
  };
  struct Error {     // an upload failure, a full pieces channel, the start's time-out
    std::string text;
  };
  std::variant<Page, Shell, Notice, Error> kind;

  static Reason page() { return {Page{}}; }
  static Reason shell() { return {Shell{}}; }
  static Reason notice(std::string text) { return {Notice{std::move(text)}}; }
  static Reason error(std::string text) { return {Error{std::move(text)}}; }

  bool is_page() const { return std::holds_alternative<Page>(kind); }
  bool is_shell() const { return std::holds_alternative<Shell>(kind); }
  // The text of a Notice or an Error; none for the two stops.
  const std::string* text() const {
    if (auto* n = std::get_if<Notice>(&kind)) return &n->text;
    if (auto* e = std::get_if<Error>(&kind)) return &e->text;
    return nullptr;
  }
};

class Shared {
 public:
  // Stores `reason` unless one is stored already, then asks the recording to end.
  void end(Reason reason) {
    reason_.with_locked([&](std::optional<Reason>& r) {
      if (!r) r = std::move(reason);
    });
    stop.store(true, std::memory_order_release);
  }
  std::optional<Reason> reason() const { return reason_.snapshot(); }

  // Replaces the current warning, whatever it was.
  void warn(std::string text) {
    warning_.with_locked([&](std::optional<std::string>& w) { w = std::move(text); });
  }
  // Runs `fn` on the warning under its lock (to test and clear it in one step).
  template <class F>
  decltype(auto) with_warning(F&& fn) {
    return warning_.with_locked(std::forward<F>(fn));
  }
  std::optional<std::string> warning() const { return warning_.snapshot(); }

  // The peak of the last mixed tick, 0.0 to 1.0; 0.0 while paused.
  float level() const { return std::bit_cast<float>(level_bits_.load(std::memory_order_acquire)); }
  void set_level(float level) {
    level_bits_.store(std::bit_cast<std::uint32_t>(level), std::memory_order_release);
  }

  // Recorded milliseconds without paused time (the capture loop writes it).
  std::atomic<std::uint64_t> elapsed_ms{0};
  // Pieces the service has accepted.
  std::atomic<std::uint32_t> sent{0};
  // Pieces handed to the upload worker and not yet done.
  std::atomic<std::uint32_t> queued{0};
  // Pieces the upload worker finished without the service accepting them: the one it gave up
  // on and every one it dropped after that.
  std::atomic<std::uint32_t> unsent{0};
  // A piece's request ended without an answer (a time-out among them), so the service may
  // hold it although `sent` does not count it: the meeting must then not be deleted.
  std::atomic<bool> maybe_sent{false};

  std::atomic<bool> stop{false};       // the recording is asked to end
  std::atomic<bool> paused{false};     // meeting_capture_pause / resume
  std::atomic<bool> finishing{false};  // the loop has ended; the last piece and the close run

 private:
  core::Locked<std::optional<Reason>> reason_;
  core::Locked<std::optional<std::string>> warning_;
  std::atomic<std::uint32_t> level_bits_{0};  // 0.0f
};

}  // namespace capture

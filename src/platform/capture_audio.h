#pragma once
// The desktop's sound server as a recording sees it: what the computer plays (the default
// output's monitor, already mono float at 16 kHz) and the default microphone at its own format.
// Streams deliver on the server's callback thread; their callbacks must not block. Dropping a
// stream stops it; dropping the server ends its connection and its thread, after every stream
// of it has been dropped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform {

// Dropping it stops the stream: no callback of it runs once the destructor has returned.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
};

enum class SampleFormat { Float32, Int16 };

// The default input device's own configuration.
struct InputDevice {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::Float32;
  std::string name;  // the server's name of the device
  // The "device" is the monitor of an output: the computer's sound, not a microphone.
  bool is_monitor = false;
};

// Where opening a stream failed: making it, or connecting and starting it.
struct StreamError {
  enum class Stage { Create, Start };
  Stage stage;
  std::string text;
};

struct SystemCallbacks {
  // Mono float at 16 kHz.
  std::function<void(std::span<const float>)> on_samples;
  // Said once, and nothing is delivered after it: the server ended the stream or went away,
  // or the stream has no output left to read (its output went with none to take its place,
  // or the server offers only a stand-in for one).
  std::function<void(const std::string&)> on_error;
};

struct MicCallbacks {
  // Interleaved samples in the format the stream was opened with.
  std::function<void(std::span<const float>)> on_float;
  std::function<void(std::span<const std::int16_t>)> on_int16;
  // The source went away, the stream was killed or moved, or the server went away.
  std::function<void(const std::string&)> on_error;
};

class CaptureServer {
 public:
  virtual ~CaptureServer() = default;

  // Whether the server names a default output. A failure is the server's text.
  virtual std::expected<bool, std::string> has_default_output() = 0;
  // A record stream of the default output's monitor as mono float at 16 kHz, following a change
  // of the default output while it runs. It only ever delivers an output's monitor: moved by
  // the server onto anything else (a microphone), it goes back to the default output's.
  virtual std::expected<std::unique_ptr<AudioStream>, StreamError> open_system(SystemCallbacks callbacks) = 0;

  // The default input device; none when the server names none.
  virtual std::expected<std::optional<InputDevice>, std::string> default_input() = 0;
  // A record stream of the default input with the device's rate and channel count.
  virtual std::expected<std::unique_ptr<AudioStream>, StreamError> open_mic(const InputDevice& device,
                                                                            MicCallbacks callbacks) = 0;
};

// Connects to the desktop's sound server. Every operation on it, the connection among them,
// ends within `deadline` with an answer or a text. The text of a failure to connect is the
// server library's.
using AudioConnector =
    std::function<std::expected<std::unique_ptr<CaptureServer>, std::string>(std::chrono::milliseconds deadline)>;

}  // namespace platform

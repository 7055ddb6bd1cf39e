#pragma once
// One recording from the page's start to its outcome: the start's checks, the recording thread
// "meeting-capture" with its two sources on the sound server, the capture loop that paces the
// mix by the clock, the end that sends the last piece and closes the meeting, and the thread's
// epilogue (the outcome stored, the status-bar label gone, a banner, the page told).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/channel.h"
#include "capture/recorder.h"
#include "capture/shared.h"
#include "capture/sources.h"
#include "capture/state.h"
#include "capture/upload.h"
#include "core/app.h"
#include "platform/capture_audio.h"

namespace capture {

inline constexpr std::string_view NO_AUDIO =
    "There is no audio to record. Choose the computer's audio, the microphone, or both.";
inline constexpr std::string_view BAD_MEETING_ID = "Bad meeting id.";
inline constexpr std::string_view NOT_SHOWING = "The app isn't showing Velsor Inbox right now.";
inline constexpr std::string_view SIGNED_OUT_START = "You are signed out. Sign in and try again.";
inline constexpr std::string_view ALREADY_RUNNING = "A recording is already running.";
inline constexpr std::string_view LATE_START = "The audio sources didn't start in time.";
inline constexpr std::string_view LATE_START_ANSWER = "The audio sources didn't start in time. Try again.";

// How long the start waits for the sources, and how it then waits for a failed thread to go.
inline constexpr std::chrono::seconds START_WAIT{30};
inline constexpr int GONE_LOOKS = 20;
inline constexpr std::chrono::milliseconds GONE_POLL{100};
// The most that one operation on the sound server may take.
inline constexpr std::chrono::milliseconds SERVER_DEADLINE{10'000};
// Tries to close the meeting, and the waits between them.
inline constexpr int CLOSE_TRIES = 3;

// What a test puts in the place of the platform and of the status-bar item, kept on the
// application handle (`app.keep`). Without it the recording opens the process's sound server
// and its label goes to the status-bar item.
struct Platform {
  platform::AudioConnector connect;
  // The status-bar item's recording label (none: not recording). Waits for the main thread.
  std::function<void(core::App&, std::optional<std::string>)> set_recording;
  // Starts the recording's thread with `body`; throws what a thread that cannot start throws.
  // None: a detached thread of the process.
  std::function<void(std::function<void()> body)> start_thread;
};
// The status-bar label of a recording: the status-bar item's set_recording (nothing while
// there is no item).
void set_recording(core::App& app, std::optional<std::string> label);
// The process's sound server, set once by the process entry before the application starts;
// a `Platform` kept on the application handle comes first.
void set_default_connector(platform::AudioConnector connect);

// Whether a meeting id is 1 to 64 of A-Z, a-z, 0-9, "-" and "_".
bool valid_meeting_id(std::string_view id);

// The running sources of a recording. Dropping it stops the system stream, then the microphone,
// then the connection to the server.
struct Sources {
  std::unique_ptr<platform::CaptureServer> server;
  std::unique_ptr<sck::Handler> handler;  // the system stream's output handler
  std::unique_ptr<platform::AudioStream> system;
  std::unique_ptr<MicInput> mic_input;  // the microphone stream's data callback state
  std::unique_ptr<platform::AudioStream> mic;

  Sources() = default;
  Sources(Sources&&) = default;
  Sources& operator=(Sources&&) = default;
  ~Sources() { stop(); }
  void stop() {
    system.reset();
    mic.reset();
    server.reset();
  }
};

struct OpenedSources {
  Sources sources;
  Receiver<SampleBatch> system;
  Receiver<SampleBatch> mic;
};

// The first stage of the recording thread: both channels, then the system audio, then the
// microphone. A failure stops what was opened and answers the page's text.
std::expected<OpenedSources, std::string> start_sources(core::App& app, const std::shared_ptr<Shared>& shared,
                                                        bool system, bool mic);

// What the recording thread is given.
struct RecordingInputs {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<upload::Api> api;
  std::string meeting_id;
  bool system = false;
  bool mic = false;
  std::uint64_t limit_ms = 0;
};

// The capture loop and the end of the recording; answers its outcome.
Outcome capture_loop(core::App& app, const RecordingInputs& in, OpenedSources opened);

// The sources, then the loop. None when the sources did not start (their text has gone on
// `started`); `started` is given up once the sources have answered.
std::optional<Outcome> run(core::App& app, const RecordingInputs& in, Sender<std::expected<void, std::string>>& started);

// After the loop: store the outcome, clear the session, reset the label, the banner as
// `reason` calls for, the page.
void epilogue(core::App& app, const Outcome& outcome, const std::optional<Reason>& reason);

// The thread "meeting-capture": `run`, then the epilogue. A failure on it (an exception, the
// upload worker's thread that cannot start) ends the recording as an error with its text.
void recording_thread(core::App& app, const RecordingInputs& in, Sender<std::expected<void, std::string>>& started);

// meeting_capture_start; runs on the task pool, waits on its blocking pool.
std::expected<void, std::string> meeting_capture_start(core::App& app, const StartRequest& req);

}  // namespace capture

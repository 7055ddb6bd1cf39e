#include "capture/recording.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "capture/commands.h"
#include "core/thread.h"
#include "http/http.h"
#include "mailbanner/plain.h"
#include "platform/clock.h"
#include "tray/tray.h"

namespace capture {

namespace {

using StartResult = std::expected<void, std::string>;

// `message` as the end of a sentence: a full stop is added only when it has none of its own.
std::string with_stop(const std::string& message) {
  if (message.empty()) return message;
  const char last = message.back();
  if (last == '.' || last == '!' || last == '?') return message;
  return message + ".";
}

std::string not_sent(const std::string& message) { return "The recording could not be sent: " + with_stop(message); }

std::string not_closed(const std::string& message) {
  return "The recording was sent but could not be closed: " + with_stop(message) +
         " Open Meetings and press Try again.";
}

std::optional<std::string> append(std::optional<std::string> message, std::string_view note) {
  if (!message) return std::string(note);
  return with_stop(*message) + " " + std::string(note);
}

// The sound server's batch as the system-audio handler takes it: one mono 16 kHz float buffer.
void hand_to(sck::Handler& handler, std::span<const float> samples) {
  sck::SampleBuffer buffer;
  buffer.format = sck::FormatDescription{true, static_cast<double>(audio::SAMPLE_RATE), 32, sck::FORMAT_FLAG_FLOAT};
  buffer.buffers = std::vector<sck::AudioBuffer>{{1, std::as_bytes(samples)}};
  handler.on_buffer(buffer);
}

// The upload worker's thread, joined however the loop ends (an exception among the ways): its
// pieces channel is closed first, so that it works through what waits and returns.
class WorkerThread {
 public:
  template <class Body>
  WorkerThread(Sender<Piece>& pieces, Body&& body) : pieces_(pieces), thread_(std::forward<Body>(body)) {}
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { join(); }
  void join() {
    pieces_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Sender<Piece>& pieces_;
  std::thread thread_;
};

// Marks the recording finishing if it is destroyed by an exception.
class FinishingOnFailure {
 public:
  explicit FinishingOnFailure(Shared& shared) : shared_(shared) {}
  FinishingOnFailure(const FinishingOnFailure&) = delete;
  FinishingOnFailure& operator=(const FinishingOnFailure&) = delete;
  ~FinishingOnFailure() {
    if (std::uncaught_exceptions() > unwinding_) shared_.finishing.store(true, std::memory_order_release);
  }

 private:
  Shared& shared_;
  const int unwinding_ = std::uncaught_exceptions();
};

// The text of the exception being handled.
std::string failure_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

platform::AudioConnector& default_connector() {
  static auto* connect = new platform::AudioConnector();
  return *connect;
}

}  // namespace

void set_default_connector(platform::AudioConnector connect) { default_connector() = std::move(connect); }

void set_recording(core::App& app, std::optional<std::string> label) {
  if (auto* p = app.state<Platform>(); p && p->set_recording)
    return p->set_recording(app, std::move(label));
  tray::set_recording(app, std::move(label));
}

bool valid_meeting_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<OpenedSources, std::string> start_sources(core::App& app, const std::shared_ptr<Shared>& shared,
                                                        bool system, bool mic) {
  auto [system_tx, system_rx] = make_channel<SampleBatch>();
  auto [mic_tx, mic_rx] = make_channel<SampleBatch>();
  OpenedSources opened{Sources{}, std::move(system_rx), std::move(mic_rx)};
  Sources& s = opened.sources;

  auto* p = app.state<Platform>();
  const platform::AudioConnector& connect = p && p->connect ? p->connect : default_connector();
  auto server = connect ? connect(SERVER_DEADLINE)
                        : std::expected<std::unique_ptr<platform::CaptureServer>, std::string>(
                              std::unexpected("no sound server is configured"));
  if (!server) {
    if (system) return std::unexpected("Screen & System Audio Recording isn't allowed yet: " + server.error());
    return std::unexpected("The microphone can't be read: " + server.error());
  }
  s.server = std::move(*server);

  if (system) {
    auto has_output = s.server->has_default_output();
    if (!has_output) return std::unexpected("Screen & System Audio Recording isn't allowed yet: " + has_output.error());
    if (!*has_output) return std::unexpected(std::string("No display was found to attach the audio capture to."));
    s.handler = std::make_unique<sck::Handler>([tx = system_tx](SampleBatch b) mutable { tx.send(std::move(b)); });
    platform::SystemCallbacks callbacks;
    callbacks.on_samples = [h = s.handler.get()](std::span<const float> b) { hand_to(*h, b); };
    callbacks.on_error = [shared](const std::string& text) { system_error(*shared, text); };
    auto stream = s.server->open_system(std::move(callbacks));
    if (!stream) {
      const auto& e = stream.error();
      if (e.stage == platform::StreamError::Stage::Create)
        return std::unexpected("The audio output could not be attached: " + e.text);
      return std::unexpected("System audio could not be started: " + e.text);
    }
    s.system = std::move(*stream);
  }
  system_tx.reset();  // the handler holds its own copy

  if (mic) {
    auto device = s.server->default_input();
    if (!device) return std::unexpected("The microphone can't be read: " + device.error());
    // The monitor of an output is the computer's sound, not a microphone.
    if (!*device || (*device)->is_monitor) return std::unexpected(std::string("No microphone was found."));
    auto input = MicInput::create((*device)->rate, (*device)->channels,
                                  [tx = mic_tx](SampleBatch b) mutable { tx.send(std::move(b)); });
    if (!input) return std::unexpected("The microphone could not be opened: " + input.error());
    s.mic_input = std::make_unique<MicInput>(std::move(*input));
    platform::MicCallbacks callbacks;
    callbacks.on_float = [m = s.mic_input.get()](std::span<const float> x) { m->on_samples(x); };
    callbacks.on_int16 = [m = s.mic_input.get()](std::span<const std::int16_t> x) { m->on_samples(x); };
    callbacks.on_error = [shared](const std::string& text) { mic_error(*shared, text); };
    auto stream = s.server->open_mic(**device, std::move(callbacks));
    if (!stream) {
      const auto& e = stream.error();
      if (e.stage == platform::StreamError::Stage::Create)
        return std::unexpected("The microphone could not be opened: " + e.text);
      return std::unexpected("The microphone could not be started: " + e.text);
    }
    s.mic = std::move(*stream);
  }
  mic_tx.reset();
  return opened;
}

Outcome capture_loop(core::App& app, const RecordingInputs& in, OpenedSources opened) {
  Shared& shared = *in.shared;
  platform::Clock& clock = app.clock();
  auto [pieces_tx, pieces_rx] = make_channel<Piece>(20);
  auto [results_tx, results_rx] = make_channel<upload::UploadError>();
  WorkerThread worker(pieces_tx, [rx = std::move(pieces_rx), tx = std::move(results_tx), shared = in.shared,
                                  api = in.api, &clock]() mutable {
    core::run_guarded([&] { upload::worker(std::move(rx), std::move(tx), shared, api, clock); });
  });
  // Gone before the worker: a failure from here on says "finishing" at once, while the
  // unwinding joins the worker, which first works through the pieces that wait, retries and all.
  FinishingOnFailure finishing_on_failure(shared);

  Recorder recorder(
      in.shared, in.limit_ms, [&pieces_tx](Piece p) { return pieces_tx.try_send(std::move(p)); },
      [&app](const std::string& label) { set_recording(app, label); });

  auto last_tick = clock.now();
  for (;;) {
    clock.sleep_for(TICK);
    const auto now = clock.now();
    const auto interval = now - last_tick;
    last_tick = now;
    while (auto batch = opened.system.try_recv()) recorder.push_system(*batch);
    while (auto batch = opened.mic.try_recv()) recorder.push_mic(*batch);
    if (auto failure = results_rx.try_recv()) {
      const bool notice = failure->kind == upload::UploadError::Kind::rejected &&
                          (failure->code == "daily_cap" || failure->code == "too_long");
      shared.end(notice ? Reason::notice(failure->message) : Reason::error(not_sent(failure->message)));
    }
    if (shared.stop.load(std::memory_order_acquire)) break;
    recorder.tick(interval, now);
  }

  // The end: the lead's samples from what has come (this tick's batches carry them), the last
  // piece, the worker's queue, then the meeting closed or dropped.
  shared.finishing.store(true, std::memory_order_release);
  recorder.catch_up(last_tick);
  const bool tail_sent = recorder.send_tail();
  worker.join();
  auto late = results_rx.try_recv();
  const auto reason = shared.reason();

  std::optional<std::string> message;
  if (reason && reason->text())
    message = *reason->text();
  else if (late)
    message = not_sent(late->message);

  Outcome outcome;
  outcome.meeting_id = in.meeting_id;
  outcome.pieces = shared.sent.load(std::memory_order_acquire);
  outcome.saved = false;
  if (upload::may_delete(shared)) {
    in.api->delete_meeting();
  } else {
    // Closed even when no piece is known to have arrived: one that went unanswered may be
    // there, and a close keeps it.
    upload::Outcome closed;
    for (int attempt = 1; attempt <= CLOSE_TRIES; ++attempt) {
      closed = in.api->finish();
      if (closed || !closed.error().is_transient() || attempt == CLOSE_TRIES) break;
      clock.sleep_for(std::chrono::seconds(2 * attempt));  // 2 s, then 4 s
    }
    // Saved only with a piece known to be accepted: otherwise the message says why none was.
    if (outcome.pieces > 0) {
      outcome.saved = closed.has_value();
      if (!closed) message = not_closed(closed.error().message);
    }
  }

  // Audio that never reached the service is said so, whatever else the message says.
  if (recorder.piece_refused() && message != std::optional<std::string>(TOO_SLOW)) message = append(message, TOO_SLOW);
  if (!tail_sent) message = append(message, LAST_SECONDS_LOST);
  message = upload::with_unsent(message, shared);
  if (!message && outcome.pieces == 0) message = "Nothing was recorded.";
  outcome.message = message;

  opened.system.reset();
  opened.mic.reset();
  opened.sources.stop();
  return outcome;
}

std::optional<Outcome> run(core::App& app, const RecordingInputs& in, Sender<StartResult>& started) {
  auto opened = start_sources(app, in.shared, in.system, in.mic);
  if (!opened) {
    // The session goes before the page hears why, so that a start right after the answer is
    // not refused.
    if (auto* state = app.state<CaptureState>()) state->session.with_locked([](auto& s) { s.reset(); });
    started.send(std::unexpected(opened.error()));
    return std::nullopt;
  }
  started.send(StartResult{});
  started.reset();
  return capture_loop(app, in, std::move(*opened));
}

void epilogue(core::App& app, const Outcome& outcome, const std::optional<Reason>& reason) {
  if (auto* state = app.state<CaptureState>()) {
    state->last.with_locked([&](auto& l) { l = outcome; });
    state->session.with_locked([](auto& s) { s.reset(); });
  }
  set_recording(app, std::nullopt);

  bool banner = false;
  if (reason) banner = reason->is_page() ? false : reason->is_shell() ? outcome.pieces > 0 : true;
  if (banner) {
    const std::string title = outcome.saved ? "Meeting recording saved" : "Meeting recording stopped";
    const std::string body = outcome.message ? *outcome.message
                             : outcome.saved ? "The transcript and notes are being written."
                                             : "Open Velsor Inbox to see what happened.";
    mailbanner::notify_user(app, title, body);
  }
  bridge::dispatch(app, nlohmann::json{{"phase", "done"}, {"type", "capture"}});
}

void recording_thread(core::App& app, const RecordingInputs& in, Sender<StartResult>& started) {
  bool told = false;  // the epilogue has begun: the outcome is (being) stored
  core::run_guarded([&] {
    try {
      auto outcome = run(app, in, started);
      if (!outcome) return;
      told = true;
      epilogue(app, *outcome, in.shared->reason());
    } catch (...) {
      // A failure ends the recording as an error does, so that no start, stop or quit waits
      // for a session that nobody would clear. The sources and the worker went with the
      // unwinding; the guard still records the failure.
      const std::string text = failure_text();
      auto clear = [&app] {
        if (auto* state = app.state<CaptureState>()) state->session.with_locked([](auto& s) { s.reset(); });
      };
      if (started) {  // before the sources answered: a start that failed
        clear();
        started.send(std::unexpected(text));
      } else if (told) {
        clear();
      } else {
        const Reason reason = Reason::error(text);
        in.shared->end(reason);
        try {
          epilogue(app, Outcome{in.meeting_id, in.shared->sent.load(std::memory_order_acquire), false, text}, reason);
        } catch (...) {
          clear();
        }
      }
      throw;
    }
  });
}

std::expected<void, std::string> meeting_capture_start(core::App& app, const StartRequest& req) {
  if (!req.system && !req.mic) return std::unexpected(std::string(NO_AUDIO));
  if (!valid_meeting_id(req.meeting_id)) return std::unexpected(std::string(BAD_MEETING_ID));
  const auto origin = http::api_origin(app);
  if (!origin) return std::unexpected(std::string(NOT_SHOWING));
  if (!http::session_cookie(app, *origin)) return std::unexpected(std::string(SIGNED_OUT_START));
  if (!macos_13(app)) return std::unexpected(std::string(UNSUPPORTED));
  if (req.system && !support(app).screen) return std::unexpected(std::string("permission:screen"));
  if (req.mic && perms::request_mic(app) != perms::Mic::granted) return std::unexpected(std::string("permission:mic"));

  auto* state = app.state<CaptureState>();
  if (!state) return std::unexpected(std::string(NOT_REGISTERED));
  RecordingInputs in;
  in.shared = std::make_shared<Shared>();
  in.api = std::make_shared<upload::HttpApi>(app, *origin, req.meeting_id,
                                             [&app, origin = *origin] { return http::session_cookie(app, origin); });
  in.meeting_id = req.meeting_id;
  in.system = req.system;
  in.mic = req.mic;
  in.limit_ms = time_limit_ms(req.max_minutes);
  auto [started_tx, started_rx] = make_channel<StartResult>();

  const bool stored = state->session.with_locked([&](std::optional<Session>& s) {
    if (s) return false;
    s = Session{req.meeting_id, in.shared, req.system, req.mic};
    return true;
  });
  if (!stored) return std::unexpected(std::string(ALREADY_RUNNING));

  // The wait for the sources starts with the recording: the app's clock decides the 30 seconds,
  // the channel's answer ends the wait at once.
  platform::Clock& clock = app.clock();
  const auto deadline = clock.now() + START_WAIT;

  // The earlier outcome goes only once the new recording's thread runs: one that cannot start
  // leaves it showing.
  auto previous = state->last.snapshot();
  state->last.with_locked([](auto& l) { l.reset(); });
  std::function<void()> body = [&app, in, tx = std::move(started_tx)]() mutable {
    core::set_thread_name("meeting-capture");
    recording_thread(app, in, tx);
  };
  try {
    auto* p = app.state<Platform>();
    if (p && p->start_thread)
      p->start_thread(std::move(body));
    else
      std::thread(std::move(body)).detach();
  } catch (...) {
    // No thread (none left to make, no memory for one): a failed start, never a crash, and
    // nothing of it stays.
    const std::string text = failure_text();
    std::fprintf(stderr, "could not start the thread meeting-capture: %s\n", text.c_str());
    state->session.with_locked([](auto& s) { s.reset(); });
    state->last.with_locked([&](auto& l) {
      if (!l) l = previous;
    });
    return std::unexpected(text);
  }

  std::optional<StartResult> result;
  while (!(result = started_rx.try_recv())) {
    if (clock.now() >= deadline) break;
    if (!started_rx.wait_for(std::chrono::milliseconds(20))) break;  // every sender gone
  }
  if (!result) {
    state->session.with_locked([](std::optional<Session>& s) {
      if (s) s->shared->end(Reason::error(std::string(LATE_START)));
    });
    return std::unexpected(std::string(LATE_START_ANSWER));
  }
  if (*result) {
    set_recording(app, std::string("0:00"));
    return {};
  }
  for (int look = 0; look < GONE_LOOKS && is_active(app); ++look) clock.sleep_for(GONE_POLL);
  return std::unexpected(result->error());
}

}  // namespace capture

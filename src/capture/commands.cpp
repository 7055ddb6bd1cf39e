#include "capture/commands.h"

#include "core/thread.h"
#include "platform/framework.h"

namespace capture {
namespace {

platform::AudioProbe probe(core::App& app) { return app.fw().audio().probe(PROBE_DEADLINE); }

bool usable(const platform::AudioProbe& p) {
  return p.server == platform::AudioProbe::Server::answered && p.default_sink && p.default_source;
}

perms::Mic mic_of(const platform::AudioProbe& p) {
  switch (p.server) {
    case platform::AudioProbe::Server::answered: return perms::Mic::granted;
    case platform::AudioProbe::Server::refused: return perms::Mic::denied;
    case platform::AudioProbe::Server::absent: break;
  }
  return perms::Mic::undecided;
}

Support support_of(const platform::AudioProbe& p) {
  Support s;
  s.supported = usable(p);
  s.mic = mic_of(p);
  if (s.supported) {
    // Recording the output needs nothing beyond a server that lets us in.
    s.screen = p.server == platform::AudioProbe::Server::answered;
  } else {
    s.reason = std::string(UNSUPPORTED);
  }
  return s;
}

}  // namespace

bool macos_13(core::App& app) { return usable(probe(app)); }

Support support(core::App& app) { return support_of(probe(app)); }

namespace perms {

Mic mic_status(core::App& app) { return mic_of(probe(app)); }

Mic request_mic(core::App& app) { return mic_status(app); }

bool request_screen(core::App& app) {
  return probe(app).server == platform::AudioProbe::Server::answered;
}

}  // namespace perms

std::expected<Support, std::string> request_permission(core::App& app, std::string_view kind) {
  if (kind == "mic")
    (void)perms::request_mic(app);
  else if (kind == "screen")
    (void)perms::request_screen(app);
  else
    return std::unexpected(std::string(UNKNOWN_PERMISSION));
  return support(app);
}

std::expected<void, std::string> open_settings(core::App& app, std::string_view kind) {
  // Both kinds are the sound server's business here: one settings application serves them.
  if (kind != "mic" && kind != "screen") return std::unexpected(std::string(UNKNOWN_PERMISSION));
  return app.fw().audio().open_sound_settings();
}

std::shared_ptr<Shared> session_shared(core::App& app) {
  auto* state = app.state<CaptureState>();
  if (!state) return nullptr;
  return state->session.with_locked(
      [](const std::optional<Session>& s) { return s ? s->shared : nullptr; });
}

bool is_active(core::App& app) {
  auto* state = app.state<CaptureState>();
  if (!state) return false;
  return state->session.with_locked([](const std::optional<Session>& s) { return s.has_value(); });
}

void pause(core::App& app) {
  if (auto shared = session_shared(app)) shared->paused.store(true, std::memory_order_release);
}

void resume(core::App& app) {
  if (auto shared = session_shared(app)) shared->paused.store(false, std::memory_order_release);
}

Status status(core::App& app) {
  Status out;
  auto* state = app.state<CaptureState>();
  if (!state) return out;
  const bool running = state->session.with_locked([&](const std::optional<Session>& s) {
    if (!s) return false;
    const Shared& sh = *s->shared;
    if (sh.finishing.load(std::memory_order_acquire) || sh.stop.load(std::memory_order_acquire))
      out.phase = "finishing";
    else if (sh.paused.load(std::memory_order_acquire))
      out.phase = "paused";
    else
      out.phase = "recording";
    out.meeting_id = s->meeting_id;
    out.elapsed_ms = sh.elapsed_ms.load(std::memory_order_relaxed);
    out.level = sh.level();
    // `queued` first: the worker counts a piece done before it lowers `queued`, so a piece
    // that is no longer queued is already among the sent.
    out.queued = sh.queued.load(std::memory_order_acquire);
    out.sent = sh.sent.load(std::memory_order_acquire);
    out.system = s->system;
    out.mic = s->mic;
    out.warning = sh.warning();  // the warning lock inside the session lock: the allowed order
    return true;
  });
  if (running) return out;
  if (auto last = state->last.snapshot()) {
    out.phase = "done";
    out.meeting_id = last->meeting_id;
    out.sent = last->pieces;
    out.outcome = std::move(last);
  }
  return out;
}

void ack(core::App& app) {
  if (auto* state = app.state<CaptureState>()) state->last.with_locked([](auto& l) { l.reset(); });
}

std::expected<Outcome, std::string> stop_and_wait(core::App& app, Reason reason) {
  auto* state = app.state<CaptureState>();
  if (!state) return std::unexpected(std::string(NOT_REGISTERED));
  if (auto shared = session_shared(app)) shared->end(std::move(reason));
  platform::Clock& clock = app.clock();
  const auto deadline = clock.now() + STOP_WAIT;
  for (;;) {
    if (clock.now() >= deadline) return std::unexpected(std::string(STILL_SENDING));
    // The recording thread stores the outcome before it clears the session, so a look that
    // finds no session finds the outcome too.
    if (!is_active(app)) {
      if (auto last = state->last.snapshot()) return *last;
      return std::unexpected(std::string(NO_RECORDING));
    }
    clock.sleep_for(STOP_POLL);
  }
}

void stop_in_background(core::App& app, std::function<void()> then) {
  core::spawn("", [&app, then = std::move(then)] {
    (void)stop_and_wait(app, Reason::shell());
    if (then) then();
  });
}

bool hold_exit(core::App& app, std::optional<int> code, int restart_code) {
  auto* state = app.state<CaptureState>();
  if (!state || !is_active(app)) return false;
  // The quit already waited its time for this recording: it goes ahead now, and what the
  // service accepted so far stays there.
  if (state->exit_released.exchange(false)) return false;
  stop_in_background(app, [&app, state] {
    // Released only for a recording that is still running: one that ended lets the exit go
    // by itself.
    state->exit_released.store(is_active(app));
    app.fw().request_exit(0);
  });
  return !(code && *code == restart_code);
}

}  // namespace capture

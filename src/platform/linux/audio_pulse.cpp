// The session's sound server through the PulseAudio client library (PipeWire's pulse server
// answers it the same way), and the desktop's sound settings through their desktop entries.
#include <gio/gdesktopappinfo.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "platform/linux/adapters.h"
#include "platform/linux/glib_ptr.h"
#include "platform/linux/pulse_library.h"

namespace linux_adapters {
namespace {

using Clock = std::chrono::steady_clock;

struct MainloopDeleter {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};

// One private main loop run on the calling thread until `done` or the deadline.
class Session {
 public:
  explicit Session(Clock::time_point deadline) : deadline_(deadline), loop_(pa_mainloop_new()) {}

  bool ok() const { return loop_ != nullptr; }
  pa_mainloop_api* api() { return pa_mainloop_get_api(loop_.get()); }

  // Runs the loop until `done()` holds; false at the deadline or when the loop fails.
  template <class Done>
  bool run_until(Done done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop_.get()) < 0) return false;
      if (pa_mainloop_dispatch(loop_.get()) < 0) return false;
    }
    return true;
  }

  // Waits for an operation to end; false at the deadline.
  bool finish(pa_operation* op) {
    if (!op) return false;
    bool ended = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!ended) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ended;
  }

 private:
  Clock::time_point deadline_;
  std::unique_ptr<pa_mainloop, MainloopDeleter> loop_;
};

struct Defaults {
  std::string sink, source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* d = static_cast<Defaults*>(data);
  if (!info) return;
  if (info->default_sink_name) d->sink = info->default_sink_name;
  if (info->default_source_name) d->source = info->default_source_name;
}

// Set when the server lists the device by that name.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  if (eol == 0 && info) *static_cast<bool*>(data) = true;
}
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  if (eol == 0 && info) *static_cast<bool*>(data) = true;
}

class PulseAudioServer final : public platform::AudioServer {
 public:
  platform::AudioProbe probe(std::chrono::milliseconds limit) override {
    platform::AudioProbe result;
    // Without the client library no server can be asked: none counts as there.
    if (!open_pulse()) return result;
    Session session(Clock::now() + limit);
    if (!session.ok()) return result;
    std::unique_ptr<pa_context, ContextDeleter> ctx(pa_context_new(session.api(), "Velsor Inbox"));
    if (!ctx) return result;
    // Never start a server of our own: the question is whether the session has one.
    if (pa_context_connect(ctx.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      if (pa_context_errno(ctx.get()) == PA_ERR_ACCESS) result.server = platform::AudioProbe::Server::refused;
      return result;
    }
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    session.run_until([&] {
      state = pa_context_get_state(ctx.get());
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (state != PA_CONTEXT_READY) {
      if (pa_context_errno(ctx.get()) == PA_ERR_ACCESS) result.server = platform::AudioProbe::Server::refused;
      return result;
    }
    result.server = platform::AudioProbe::Server::answered;

    Defaults defaults;
    if (!session.finish(pa_context_get_server_info(ctx.get(), on_server_info, &defaults)))
      return result;
    if (!defaults.sink.empty())
      session.finish(pa_context_get_sink_info_by_name(ctx.get(), defaults.sink.c_str(), on_sink,
                                                      &result.default_sink));
    if (!defaults.source.empty())
      session.finish(pa_context_get_source_info_by_name(ctx.get(), defaults.source.c_str(),
                                                        on_source, &result.default_source));
    return result;
  }

  std::expected<void, std::string> open_sound_settings() override {
    // The sound panel of the desktop's control centre first, then the stand-alone mixers.
    static constexpr std::array<const char*, 9> CANDIDATES = {
        "gnome-sound-panel.desktop",       "org.gnome.Settings-sound-panel.desktop",
        "kcm_pulseaudio.desktop",          "cinnamon-settings-sound.desktop",
        "mate-volume-control.desktop",     "org.pulseaudio.pavucontrol.desktop",
        "pavucontrol.desktop",             "pavucontrol-qt.desktop",
        "org.kde.pavucontrol-qt.desktop",
    };
    for (const char* id : CANDIDATES) {
      GObjectPtr<GDesktopAppInfo> found(g_desktop_app_info_new(id));
      if (!found) continue;
      GErrorPtr error;
      if (g_app_info_launch(G_APP_INFO(found.get()), nullptr, nullptr, out(error))) return {};
      return std::unexpected(std::string("The sound settings could not be opened: ") +
                             (error ? error->message : "unknown error"));
    }
    return std::unexpected(
        "No sound settings application is installed. Open your desktop's sound settings to "
        "choose the microphone and the output.");
  }
};

}  // namespace

std::unique_ptr<platform::AudioServer> make_audio_server() {
  return std::make_unique<PulseAudioServer>();
}

}  // namespace linux_adapters

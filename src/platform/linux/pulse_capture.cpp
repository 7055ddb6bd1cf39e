#include "platform/linux/pulse_capture.h"

#include "platform/linux/pulse_library.h"

#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace linux_adapters {

namespace {

using platform::AudioStream;
using platform::InputDevice;
using platform::MicCallbacks;
using platform::SampleFormat;
using platform::StreamError;

constexpr std::uint32_t SYSTEM_RATE = 16'000;
// What the server hands over at a time, and so about how long it holds audio back. Well below
// the capture loop's tick and its lead: asked for a tick's length, the server delivered each
// tick's audio in one piece just after the tick that needed it.
constexpr pa_usec_t FRAGMENT_USEC = 20 * PA_USEC_PER_MSEC;

// Holds the loop's lock for one scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One record stream. Its callbacks run on the loop's thread with the loop's lock held, so
// clearing them under that lock is enough to know that none runs any more.
class PulseStream : public AudioStream {
 public:
  PulseStream(pa_threaded_mainloop* loop, pa_stream* stream, std::function<void(pa_stream*)> on_drop)
      : loop_(loop), stream_(stream), on_drop_(std::move(on_drop)) {}
  ~PulseStream() override {
    LoopLock lock(loop_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    on_drop_(stream_);
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (!disconnected_ && (state == PA_STREAM_READY || state == PA_STREAM_CREATING)) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  pa_stream* stream() const { return stream_; }
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

  // With the loop's lock held: the stream is over. Says why once; what still arrives is dropped.
  void end(const std::string& text) {
    taking = false;
    if (ended) return;
    ended = true;
    if (on_error) on_error(text);
  }
  // With the loop's lock held: ends the stream and has the server drop it, so that nothing
  // goes on reading a microphone in our name.
  void end_and_disconnect(const std::string& text) {
    end(text);
    if (!disconnected_ && pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    disconnected_ = true;
  }

  // What the stream delivers, in the format it was opened with.
  std::function<void(const void*, std::size_t)> on_bytes;
  std::function<void(const std::string&)> on_error;
  // What on_error says when the server killed the stream (PA_ERR_KILLED).
  std::string killed_text;
  bool ready = false;   // reached PA_STREAM_READY once
  bool taking = true;   // what arrives is handed on; otherwise read and dropped
  bool ended = false;   // on_error has said why the stream is over

 private:
  pa_threaded_mainloop* loop_;
  pa_stream* stream_;
  std::function<void(pa_stream*)> on_drop_;
  bool disconnected_ = false;
};

// The output that the server makes up when it has none (module-always-sink's): its monitor
// is silence, not what the computer plays.
bool stand_in(std::string_view sink) { return sink == "auto_null"; }

class PulseCapture : public platform::CaptureServer {
 public:
  PulseCapture(pa_threaded_mainloop* loop, pa_context* context, std::chrono::milliseconds deadline)
      : loop_(loop), context_(context), deadline_(deadline) {}

  ~PulseCapture() override {
    {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  // With the loop's lock held: waits until `done` holds or the deadline has passed.
  bool wait(const std::function<bool()>& done) {
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop_};
    const pa_usec_t usec = static_cast<pa_usec_t>(deadline_.count()) * PA_USEC_PER_MSEC;
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + usec,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* t = static_cast<Timer*>(data);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  // With the loop's lock held: waits for one operation; one that outlives the deadline is
  // cancelled, so that its callback never runs into a caller that has gone.
  bool finish(pa_operation* op) {
    if (!op) return false;
    const bool done = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  std::string late_text() const { return "the sound server did not answer in time"; }

  struct ServerNames {
    std::optional<std::string> sink;
    std::optional<std::string> source;
  };
  std::expected<ServerNames, std::string> server_names() {
    struct Result {
      pa_threaded_mainloop* loop;
      ServerNames names;
    } result{loop_};
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* r = static_cast<Result*>(data);
          if (info && info->default_sink_name && *info->default_sink_name) r->names.sink = info->default_sink_name;
          if (info && info->default_source_name && *info->default_source_name)
            r->names.source = info->default_source_name;
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &result);
    if (!op) return std::unexpected(error_text());
    if (!finish(op)) return std::unexpected(late_text());
    return result.names;
  }

  // The monitor source of a sink, or none when the server knows no such sink.
  std::expected<std::optional<std::string>, std::string> monitor_of(const std::string& sink) {
    struct Result {
      pa_threaded_mainloop* loop;
      std::optional<std::string> monitor;
    } result{loop_};
    pa_operation* op = pa_context_get_sink_info_by_name(
        context_, sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int, void* data) {
          auto* r = static_cast<Result*>(data);
          if (info && info->monitor_source_name) r->monitor = info->monitor_source_name;
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &result);
    if (!op) return std::unexpected(error_text());
    if (!finish(op)) return std::unexpected(late_text());
    return result.monitor;
  }

  std::expected<bool, std::string> has_default_output() override {
    LoopLock lock(loop_);
    auto names = server_names();
    if (!names) return std::unexpected(names.error());
    if (!names->sink) return false;
    auto monitor = monitor_of(*names->sink);
    if (!monitor) return std::unexpected(monitor.error());
    return monitor->has_value();
  }

  std::expected<std::unique_ptr<AudioStream>, StreamError> open_system(platform::SystemCallbacks callbacks) override {
    LoopLock lock(loop_);
    auto names = server_names();
    if (!names) return std::unexpected(StreamError{StreamError::Stage::Create, names.error()});
    if (!names->sink) return std::unexpected(StreamError{StreamError::Stage::Create, "there is no default output"});
    auto monitor = monitor_of(*names->sink);
    if (!monitor) return std::unexpected(StreamError{StreamError::Stage::Create, monitor.error()});
    if (!*monitor) return std::unexpected(StreamError{StreamError::Stage::Create, "the default output has no monitor"});

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, SYSTEM_RATE, 1};
    auto made = make_stream("System audio", spec);
    if (!made) return std::unexpected(made.error());
    std::unique_ptr<PulseStream> stream = std::move(*made);
    std::vector<float> scratch;
    stream->on_bytes = [on_samples = std::move(callbacks.on_samples), scratch](const void* data,
                                                                              std::size_t n) mutable {
      scratch.resize(n / sizeof(float));
      std::memcpy(scratch.data(), data, scratch.size() * sizeof(float));
      if (!scratch.empty() && on_samples) on_samples(scratch);
    };
    stream->on_error = std::move(callbacks.on_error);
    stream->killed_text = "the sound server ended the stream";
    // The server moves the stream when its output goes, onto whatever it picks: often the
    // microphone. Every move is looked at before anything more is taken from it.
    pa_stream_set_moved_callback(stream->stream(), &PulseCapture::system_moved, this);
    // With no output at all the server offers its stand-in, whose monitor is silence: nothing
    // is taken from it, and the look after the start says that there is nothing to record.
    const bool real = !stand_in(*names->sink);
    stream->taking = real;
    if (auto started = start(*stream, **monitor, PA_STREAM_NOFLAGS); !started) return std::unexpected(started.error());
    system_ = stream.get();
    followed_sink_ = *names->sink;
    had_output_ = real;
    follow_default_output();
    if (!real) look();
    return stream;
  }

  std::expected<std::optional<InputDevice>, std::string> default_input() override {
    LoopLock lock(loop_);
    auto names = server_names();
    if (!names) return std::unexpected(names.error());
    if (!names->source) return std::optional<InputDevice>{};
    struct Result {
      pa_threaded_mainloop* loop;
      std::optional<InputDevice> device;
    } result{loop_};
    pa_operation* op = pa_context_get_source_info_by_name(
        context_, names->source->c_str(),
        [](pa_context*, const pa_source_info* info, int, void* data) {
          auto* r = static_cast<Result*>(data);
          if (info) {
            InputDevice d;
            d.rate = info->sample_spec.rate;
            d.channels = info->sample_spec.channels;
            const bool int16 =
                info->sample_spec.format == PA_SAMPLE_S16LE || info->sample_spec.format == PA_SAMPLE_S16BE;
            // Every other format is converted by the server into float.
            d.format = int16 ? SampleFormat::Int16 : SampleFormat::Float32;
            d.name = info->name ? info->name : "";
            d.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            r->device = d;
          }
          pa_threaded_mainloop_signal(r->loop, 0);
        },
        &result);
    if (!op) return std::unexpected(error_text());
    if (!finish(op)) return std::unexpected(late_text());
    return result.device;
  }

  std::expected<std::unique_ptr<AudioStream>, StreamError> open_mic(const InputDevice& device,
                                                                    MicCallbacks callbacks) override {
    LoopLock lock(loop_);
    const pa_sample_spec spec{device.format == SampleFormat::Int16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE,
                              device.rate, static_cast<std::uint8_t>(device.channels)};
    auto made = make_stream("Microphone", spec);
    if (!made) return std::unexpected(made.error());
    std::unique_ptr<PulseStream> stream = std::move(*made);
    if (device.format == SampleFormat::Int16) {
      std::vector<std::int16_t> scratch;
      stream->on_bytes = [f = std::move(callbacks.on_int16), scratch](const void* data, std::size_t n) mutable {
        scratch.resize(n / sizeof(std::int16_t));
        std::memcpy(scratch.data(), data, scratch.size() * sizeof(std::int16_t));
        if (!scratch.empty() && f) f(scratch);
      };
    } else {
      std::vector<float> scratch;
      stream->on_bytes = [f = std::move(callbacks.on_float), scratch](const void* data, std::size_t n) mutable {
        scratch.resize(n / sizeof(float));
        std::memcpy(scratch.data(), data, scratch.size() * sizeof(float));
        if (!scratch.empty() && f) f(scratch);
      };
    }
    stream->on_error = std::move(callbacks.on_error);
    stream->killed_text = "the microphone was removed";
    // The microphone the user chose stays the one recorded: the server may not move it, and a
    // move by hand counts as losing it.
    pa_stream_set_moved_callback(
        stream->stream(),
        [](pa_stream*, void* data) {
          auto* s = static_cast<PulseStream*>(data);
          if (s->on_error) s->on_error("the microphone stream was moved to another device");
        },
        stream.get());
    if (auto started = start(*stream, device.name, PA_STREAM_DONT_MOVE); !started) {
      return std::unexpected(started.error());
    }
    return stream;
  }

 private:
  std::expected<std::unique_ptr<PulseStream>, StreamError> make_stream(const char* name, const pa_sample_spec& spec) {
    pa_stream* raw = pa_stream_new(context_, name, &spec, nullptr);
    if (!raw) return std::unexpected(StreamError{StreamError::Stage::Create, error_text()});
    auto stream = std::make_unique<PulseStream>(loop_, raw, [this](pa_stream* gone) {
      if (system_ && system_->stream() == gone) system_ = nullptr;
    });
    pa_stream_set_state_callback(
        raw,
        [](pa_stream* s, void* data) {
          auto* self = static_cast<PulseStream*>(data);
          const pa_stream_state_t state = pa_stream_get_state(s);
          if (state == PA_STREAM_READY) self->ready = true;
          if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->ready) {
            pa_context* c = pa_stream_get_context(s);
            const int err = pa_context_errno(c);
            if (err == PA_ERR_KILLED) {
              self->end(self->killed_text);
            } else if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
              self->end(std::string("the sound server went away: ") + pa_strerror(err));
            } else {
              self->end(pa_strerror(err));
            }
          }
          self->signal();
        },
        stream.get());
    pa_stream_set_read_callback(
        raw,
        [](pa_stream* s, std::size_t, void* data) {
          auto* self = static_cast<PulseStream*>(data);
          const void* bytes = nullptr;
          std::size_t n = 0;
          while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) return;
            // A hole (no data for a stretch) is left to the loop's clock, which fills it.
            if (bytes && self->taking && self->on_bytes) self->on_bytes(bytes, n);
            pa_stream_drop(s);
          }
        },
        stream.get());
    return stream;
  }

  std::expected<void, StreamError> start(PulseStream& stream, const std::string& device, pa_stream_flags_t flags) {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, pa_stream_get_sample_spec(stream.stream())));
    if (pa_stream_connect_record(stream.stream(), device.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY)) < 0) {
      return std::unexpected(StreamError{StreamError::Stage::Start, error_text()});
    }
    pa_stream* s = stream.stream();
    const bool settled = wait([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; });
    if (!settled) return std::unexpected(StreamError{StreamError::Stage::Start, late_text()});
    if (pa_stream_get_state(s) != PA_STREAM_READY) {
      return std::unexpected(StreamError{StreamError::Stage::Start, error_text()});
    }
    return {};
  }

  // Keeps the system stream on the monitor of whichever output is the default.
  void follow_default_output() {
    if (subscribed_) return;
    subscribed_ = true;
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
          if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
          static_cast<PulseCapture*>(data)->look();
        },
        this);
    if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }

  static void system_moved(pa_stream* s, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    PulseStream* sys = self->system_;
    if (!sys || sys->stream() != s || sys->ended) return;
    // Our own move goes to a monitor that was looked at first; any other may have put the
    // stream on a microphone, so nothing is taken until a look says what it reads now.
    const char* now = pa_stream_get_device_name(s);
    sys->taking = now && self->moving_to_ == now;
    self->moving_to_.clear();
    self->refused_.clear();
    self->look();
  }

  // What one look found: the default output (its monitor when it is a real output), and the
  // source the stream reads with the output it is the monitor of, if it is one.
  struct Look {
    std::string default_sink;
    std::string default_monitor;
    std::string device;
    std::optional<std::string> output;
  };

  // Looks at the server, then keeps the system stream where it is, moves it to the default
  // output's monitor, or ends it saying why. One look at a time: what happens during a look
  // asks for another once it is done, so the last one acts on what is true now.
  void look() {
    if (!system_ || system_->ended) return;
    if (looking_) {
      look_again_ = true;
      return;
    }
    looking_ = true;
    look_again_ = false;
    look_ = Look{};
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context* c, const pa_server_info* info, void* data) {
          auto* self = static_cast<PulseCapture*>(data);
          if (info && info->default_sink_name) self->look_.default_sink = info->default_sink_name;
          const std::string& sink = self->look_.default_sink;
          if (!sink.empty() && !stand_in(sink)) {
            pa_operation* op = pa_context_get_sink_info_by_name(
                c, sink.c_str(),
                [](pa_context*, const pa_sink_info* info, int, void* data) {
                  auto* self = static_cast<PulseCapture*>(data);
                  if (info) {
                    if (info->monitor_source_name) self->look_.default_monitor = info->monitor_source_name;
                    return;
                  }
                  self->look_at_device();
                },
                self);
            if (op) {
              pa_operation_unref(op);
              return;
            }
          }
          self->look_at_device();
        },
        this);
    if (op) {
      pa_operation_unref(op);
      return;
    }
    looking_ = false;  // the connection is failing, and the stream's own state will say so
  }

  void look_at_device() {
    if (!system_ || system_->ended) {
      looking_ = false;
      return;
    }
    const char* device = pa_stream_get_device_name(system_->stream());
    look_.device = device ? device : "";
    pa_operation* op = pa_context_get_source_info_by_name(
        context_, look_.device.c_str(),
        [](pa_context*, const pa_source_info* info, int, void* data) {
          auto* self = static_cast<PulseCapture*>(data);
          if (info) {
            if (info->monitor_of_sink != PA_INVALID_INDEX && info->monitor_of_sink_name &&
                !stand_in(info->monitor_of_sink_name)) {
              self->look_.output = info->monitor_of_sink_name;
            }
            return;
          }
          self->decide();
        },
        this);
    if (op) {
      pa_operation_unref(op);
      return;
    }
    looking_ = false;
  }

  void decide() {
    looking_ = false;
    if (!system_ || system_->ended) return;
    const char* device = pa_stream_get_device_name(system_->stream());
    // The look is out of date (another event came, or the stream moved under it): again.
    if (look_again_ || look_.device != (device ? device : "")) {
      look();
      return;
    }
    const bool default_is_output = !look_.default_monitor.empty();
    if (look_.output || (default_is_output && look_.device == look_.default_monitor)) {
      system_->taking = true;
      had_output_ = true;
      if (default_is_output && look_.default_sink != followed_sink_) {
        followed_sink_ = look_.default_sink;
        if (look_.device != look_.default_monitor) move_to(look_.default_monitor);
      }
      return;
    }
    // Not what the computer plays: a microphone, the stand-in's silence, or a source gone.
    system_->taking = false;
    if (default_is_output) {
      followed_sink_ = look_.default_sink;
      move_to(look_.default_monitor);
      return;
    }
    system_->end_and_disconnect(had_output_ ? "its output went away and no other took its place"
                                            : "there is no output to record");
  }

  void move_to(const std::string& monitor) {
    // A move refused once more, to the same monitor, would go round for ever.
    if (monitor == refused_) {
      if (!system_->taking) system_->end_and_disconnect("it could not follow the new output");
      return;
    }
    moving_to_ = monitor;
    pa_operation* op = pa_context_move_source_output_by_name(
        context_, pa_stream_get_index(system_->stream()), monitor.c_str(),
        [](pa_context*, int success, void* data) {
          auto* self = static_cast<PulseCapture*>(data);
          if (success || !self->system_) return;
          // Most often the output went in the meantime: look again at what is there now.
          self->refused_ = self->moving_to_;
          self->moving_to_.clear();
          self->look();
        },
        this);
    if (op) {
      pa_operation_unref(op);
      return;
    }
    if (!system_->taking) system_->end_and_disconnect("it could not follow the new output: " + error_text());
  }

 public:
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  pa_threaded_mainloop* loop_;
  pa_context* context_;
  std::chrono::milliseconds deadline_;
  // The running system stream and what follows it; touched under the loop's lock only.
  PulseStream* system_ = nullptr;
  std::string followed_sink_;  // the default output it last went after
  std::string moving_to_;      // the monitor our own move is taking it to
  std::string refused_;        // the monitor a move to was refused since the last move
  bool had_output_ = false;    // it has read an output's monitor
  bool subscribed_ = false;
  bool looking_ = false;
  bool look_again_ = false;
  Look look_;
};

std::expected<std::unique_ptr<platform::CaptureServer>, std::string> connect(std::chrono::milliseconds deadline) {
  if (const auto& lib = open_pulse(); !lib) return std::unexpected(lib.error());
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (!loop) return std::unexpected("the sound library could not make its main loop");
  pa_threaded_mainloop_set_name(loop, "capture-sound");
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Velsor Inbox");
  if (!context) {
    pa_threaded_mainloop_free(loop);
    return std::unexpected("the sound library could not make its context");
  }
  auto server = std::make_unique<PulseCapture>(loop, context, deadline);
  pa_context_set_state_callback(
      context, [](pa_context*, void* data) { static_cast<PulseCapture*>(data)->signal(); }, server.get());
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::string text = pa_strerror(pa_context_errno(context));
    return std::unexpected(text);
  }
  if (pa_threaded_mainloop_start(loop) < 0) return std::unexpected("the sound library could not start its thread");
  LoopLock lock(loop);
  const bool settled = server->wait([context] {
    const pa_context_state_t s = pa_context_get_state(context);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!settled) return std::unexpected(server->late_text());
  if (pa_context_get_state(context) != PA_CONTEXT_READY) return std::unexpected(server->error_text());
  return std::unique_ptr<platform::CaptureServer>(std::move(server));
}

}  // namespace

platform::AudioConnector make_pulse_connector() { return connect; }

}  // namespace linux_adapters

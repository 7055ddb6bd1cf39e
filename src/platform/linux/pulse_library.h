#pragma once
// The PulseAudio client library, opened when a sound server is first asked for (see
// late_library.h). Each of its calls that the adapters make is a pointer of the same name in
// this namespace, so that the adapters' calls, written as calls of the library, go through
// it; open_pulse() must have succeeded before any of them is made.
#include <pulse/pulseaudio.h>

#include <expected>
#include <string>

namespace linux_adapters {

#define VELSOR_PULSE_CALLS(X) \
  X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno) \
  X(pa_context_get_server_info) X(pa_context_get_sink_info_by_name) \
  X(pa_context_get_source_info_by_name) X(pa_context_get_state) \
  X(pa_context_move_source_output_by_name) X(pa_context_new) X(pa_context_rttime_new) \
  X(pa_context_set_state_callback) X(pa_context_set_subscribe_callback) \
  X(pa_context_subscribe) X(pa_context_unref) X(pa_mainloop_dispatch) X(pa_mainloop_free) \
  X(pa_mainloop_get_api) X(pa_mainloop_new) X(pa_mainloop_poll) X(pa_mainloop_prepare) \
  X(pa_operation_cancel) X(pa_operation_get_state) X(pa_operation_unref) X(pa_rtclock_now) \
  X(pa_stream_connect_record) X(pa_stream_disconnect) X(pa_stream_drop) \
  X(pa_stream_get_context) X(pa_stream_get_device_name) X(pa_stream_get_index) \
  X(pa_stream_get_sample_spec) \
  X(pa_stream_get_state) X(pa_stream_new) X(pa_stream_peek) X(pa_stream_readable_size) \
  X(pa_stream_set_moved_callback) X(pa_stream_set_read_callback) \
  X(pa_stream_set_state_callback) X(pa_stream_unref) X(pa_strerror) \
  X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock) \
  X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_set_name) X(pa_threaded_mainloop_signal) \
  X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_unlock) \
  X(pa_threaded_mainloop_wait) X(pa_usec_to_bytes)

#define VELSOR_PULSE_DECLARE(name) extern decltype(&::name) name;
VELSOR_PULSE_CALLS(VELSOR_PULSE_DECLARE)
#undef VELSOR_PULSE_DECLARE

// Opens the library and takes its calls, once per process; why it cannot, otherwise.
const std::expected<void, std::string>& open_pulse();

}  // namespace linux_adapters

#pragma once
// The sound server through the PulseAudio client library (PipeWire's pulse server serves it
// too). One threaded main loop of its own per connection, named "capture-sound".
#include "platform/capture_audio.h"

namespace linux_adapters {

// Connects to the server that PULSE_SERVER names, or the user's default one; never starts one.
platform::AudioConnector make_pulse_connector();

}  // namespace linux_adapters

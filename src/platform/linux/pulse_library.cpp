/*
 * Defines one null pointer per listed PulseAudio call and fills them all the first time
 * open_pulse() runs, so the library loads only when first needed.
 */
#include "platform/linux/pulse_library.h"

#include "core/late_library.h"

namespace linux_adapters {

#define VELSOR_PULSE_DEFINE(name) decltype(&::name) name = nullptr;
VELSOR_PULSE_CALLS(VELSOR_PULSE_DEFINE)
#undef VELSOR_PULSE_DEFINE

const std::expected<void, std::string>& open_pulse() {
  // A function-local static is set once per process; its result, failure included, is returned to
  // every later caller without opening the library again.
  static const auto opened = core::open_with_calls(
      "libpulse.so.0", "the sound server's library", [](void* lib, std::string& missing) {
#define VELSOR_PULSE_TAKE(name) core::take(lib, #name, name, missing);
        VELSOR_PULSE_CALLS(VELSOR_PULSE_TAKE)
#undef VELSOR_PULSE_TAKE
      });
  return opened;
}

}  // namespace linux_adapters

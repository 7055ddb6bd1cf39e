#include "platform/linux/pulse_library.h"

#include "platform/linux/late_library.h"

namespace linux_adapters {

#define VELSOR_PULSE_DEFINE(name) decltype(&::name) name = nullptr;
VELSOR_PULSE_CALLS(VELSOR_PULSE_DEFINE)
#undef VELSOR_PULSE_DEFINE

namespace {

std::expected<void, std::string> open_now() {
  auto lib = open_library("libpulse.so.0");
  if (!lib) return std::unexpected("the sound server's library: " + lib.error());
  std::string missing;
#define VELSOR_PULSE_TAKE(name) take(*lib, #name, name, missing);
  VELSOR_PULSE_CALLS(VELSOR_PULSE_TAKE)
#undef VELSOR_PULSE_TAKE
  if (!missing.empty()) return std::unexpected("the sound server's library lacks " + missing);
  return {};
}

}  // namespace

const std::expected<void, std::string>& open_pulse() {
  static const auto opened = open_now();
  return opened;
}

}  // namespace linux_adapters

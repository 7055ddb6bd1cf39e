// The process entry's one call; built into the executable only, beside the Linux framework.
#include "capture/recording.h"
#include "core/thread.h"
#include "crashlog/crashlog.h"
#include "platform/linux/pulse_capture.h"
#include "shell/run.h"

namespace shell {

int run() {
  crashlog::install();
  core::mark_main_thread();
  capture::set_default_connector(linux_adapters::make_pulse_connector());
  // The framework lives until the process ends, like the application handle: the detached
  // threads (poll, idle lock, banner actions) still reach it while the process exits.
  auto* fw = platform::make_framework().release();
  return run_with(*fw);
}

}  // namespace shell

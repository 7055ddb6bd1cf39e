// The process entry's one call; built into the executable only, beside the Linux framework.
#include "core/thread.h"
#include "crashlog/crashlog.h"
#include "shell/run.h"

namespace shell {

int run() {
  crashlog::install();
  core::set_thread_name("main");
  // The framework lives until the process ends, like the application handle: the detached
  // threads (poll, idle lock, banner actions) still reach it while the process exits.
  auto* fw = platform::make_framework().release();
  return run_with(*fw);
}

}  // namespace shell

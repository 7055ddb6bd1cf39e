// The process entry's one call; built into the executable only, beside the Linux framework.
#include "core/thread.h"
#include "crashlog/crashlog.h"
#include "shell/run.h"

namespace shell {

int run() {
  crashlog::install();
  core::set_thread_name("main");
  auto fw = platform::make_framework();
  return run_with(*fw);
}

}  // namespace shell

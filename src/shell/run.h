#pragma once
// The process entry's one call.
#include "core/app.h"
#include "platform/framework.h"

namespace shell {

// Installs the crash hook, builds the application on the Linux framework and runs it.
int run();
// The same on a given framework (tests use a fake one). The application handle lives until
// the process ends; `app_out` receives it.
int run_with(platform::Framework& fw, core::App** app_out = nullptr);

}  // namespace shell

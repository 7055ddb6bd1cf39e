#pragma once
// The process entry's one call.
#include "platform/framework.h"

namespace shell {

// Installs the crash hook, builds the application on the Linux framework and runs it.
int run();
// The same on a given framework (tests use a fake one).
int run_with(platform::Framework& fw);

}  // namespace shell

#pragma once
// The command table: the page's named commands, their argument readers and where each body
// runs (the main thread, or the task pool for bodies that wait).
#include "core/app.h"
#include "platform/command_channel.h"

namespace shell {

// True when the name is in the table: the invocation is then answered, now or from the pool.
bool on_command(core::App& app, platform::Invocation& invocation);

}  // namespace shell

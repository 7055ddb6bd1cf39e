#pragma once
// The authenticator the framework holds: the login password through PAM, in a prompt of our
// own. A test build may choose a test authenticator with VELSOR_TEST_AUTHENTICATOR.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/authenticator.h"
#include "platform/event_loop.h"

typedef struct _GtkWindow GtkWindow;

namespace linux_adapters {

// The prompt runs on `loop`'s main thread. `app_name` is named in the prompt; `main_window`
// answers, on the main thread, the window the prompt is modal to (null for none).
std::unique_ptr<platform::Authenticator> make_authenticator(
    platform::EventLoop& loop, std::string app_name, std::function<GtkWindow*()> main_window);

// What VELSOR_TEST_AUTHENTICATOR (`choice`, null when unset) makes every prompt answer: only
// in a test build, and only for "accept" or "cancel"; none means the real prompt.
std::optional<platform::AuthOutcome> test_authenticator_outcome(bool test_build,
                                                                const char* choice);

}  // namespace linux_adapters

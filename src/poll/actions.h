#pragma once
// The banner buttons that change mail on the service: mark done, Trash, quick reply.
#include <optional>
#include <string>

#include "core/app.h"

namespace poll {

enum class ActionKind { mark_done = 0, trash = 1, reply = 2 };

// Posts the action with `token` (and `text` for a reply) as the signed-in user. Absent on
// success, else the sentence to show. Blocks; never call it on the main thread.
std::optional<std::string> run(core::App& app, ActionKind kind, const std::string& token,
                               const std::optional<std::string>& text);

// The request body: {"text":..,"token":..} for a reply with a text, else {"token":..}.
std::string action_body(ActionKind kind, const std::string& token,
                        const std::optional<std::string>& text);

}  // namespace poll

#pragma once
// The main web view's navigation rule.
#include <optional>
#include <string>

#include "core/app.h"
#include "core/url.h"
#include "platform/framework.h"

namespace shell {

// Allows the service's own pages, the start origin and the three outside origins; hands
// other web and mail links to the system; denies the rest.
bool allow_navigation(core::App& app, const std::string& url,
                      const std::optional<core::Origin>& start_origin);

}  // namespace shell

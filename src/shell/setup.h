#pragma once
// The setup step: runs once on the main thread when the event loop starts.
#include <expected>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/url.h"
#include "manifest/manifest.h"

namespace shell {

inline constexpr const char* KEEP_ALIVE_REASON =
    "Velsor Inbox checks for new mail while its window is closed";
// User-initiated work that still allows idle system sleep.
inline constexpr std::uint64_t KEEP_ALIVE_OPTIONS = 0xEFFFFF;

std::expected<void, std::string> on_setup(core::App& app);
std::expected<void, std::string> create_window(core::App& app);

// The start URL and start origin of the main window: VELSOR_URL (any absolute URL) replaces
// the manifest's URL.
struct StartPage {
  std::string url;
  std::optional<core::Origin> start_origin;
};
StartPage start_page(const manifest::WindowEntry& entry, const char* velsor_url);

// The line that publishes __VELSOR_SHELL__, then the page script.
std::string init_script(const std::string& version, bool locked);

}  // namespace shell

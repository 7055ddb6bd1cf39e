#pragma once
// The configuration embedded in the program: identity, the one window entry, the deep-link
// and updater settings, the command permissions and their grants, and the application's own
// pages. Built once at start-up; immutable afterwards.
#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/url.h"
#include "core/version.h"

namespace manifest {

// The name the "no main window in " text gives for the configuration.
inline constexpr std::string_view CONFIG_FILE_NAME = "velsor-inbox.conf.json";
// The scheme and host under which the application's own pages are served.
inline constexpr std::string_view ASSET_SCHEME = "velsor";
inline constexpr std::string_view ASSET_HOST = "app";
// The application's own page for a main-frame load that could not reach its site; its query
// carries "url" (where to try again) and "error" (the failure's text).
inline constexpr std::string_view OFFLINE_PAGE = "/offline.html";

struct AppIdentity {
  std::string product_name = "Velsor Inbox";
  std::string version = core::version();  // the build's VELSOR_VERSION, "1.0.9" by default
  std::string bundle_identifier = "example.velsor.inbox";
  std::string package_name = "velsor-inbox";
  std::string package_description = "Velsor Inbox desktop app (macOS and Windows)";
  std::string authors;
};

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  static std::optional<Semver> parse(std::string_view text);
  auto operator<=>(const Semver&) const = default;
};

struct WindowEntry {
  std::string label = "main";
  bool create = false;
  std::string url;  // the service's web origin with the path "/"
  std::string title = "Velsor Inbox";
  double width = 1280, height = 820, min_width = 760, min_height = 520;
  std::string title_bar_style = "Overlay";
  bool hidden_title = true;
  double traffic_light_x = 18, traffic_light_y = 26;
  bool drag_drop_enabled = false;
  bool visible = true;
};

struct DeepLinkSettings {
  std::vector<std::string> desktop_schemes = {"velsorinbox", "mailto"};
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
};

struct BundleSettings {
  std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png",
                                    "icons/128x128@2x.png", "icons/icon.icns",
                                    "icons/icon.ico", "icons/icon.png"};
  std::string macos_minimum_system_version = "10.13";
  std::string ios_minimum_system_version = "15.0";
  std::string rpm_release = "1";
};

// --- command permissions ---

// The 28 command names of the command table, in alphabetical order.
extern const std::array<std::string_view, 28> COMMANDS;

struct CommandPermission {
  std::string identifier;  // "allow-lock-status" / "deny-lock-status"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

enum class TargetPlatform { macos, linux, windows };

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> windows;  // window label patterns
  bool local = false;                // covers the application's own pages
  std::vector<std::string> remote;   // URL patterns
  std::vector<std::string> permissions;
  std::vector<TargetPlatform> platforms;
};

struct GrantContext {
  bool local = false;
  std::string remote;  // the URL pattern when not local
};

struct CommandGrant {
  std::string command;
  std::string window;
  GrantContext context;
};

class GrantTable {
 public:
  // The grants of `command`, in resolution order; empty when refused.
  const std::vector<CommandGrant>& grants(std::string_view command) const;
  std::vector<std::string> granted_commands() const;
  // May `command` be called from window `label` showing `url`?
  bool allows(std::string_view command, std::string_view label, std::string_view url) const;
  // Does any grant cover a page at `url` in window `label` (the bridge goes only there)?
  bool covers(std::string_view label, std::string_view url) const;
  // What the grants of window `label` cover: the application's own pages, and these remote
  // URL patterns (each once, in resolution order).
  struct Covered {
    bool local = false;
    std::vector<std::string> remote;
  };
  Covered covered(std::string_view label) const;

  std::vector<std::pair<std::string, std::vector<CommandGrant>>> lines;
};

std::vector<CommandPermission> command_permissions();
std::vector<PermissionSet> permission_sets(std::string_view service_origin);
GrantTable resolve(const std::vector<PermissionSet>& enabled,
                   const std::vector<CommandPermission>& permissions, TargetPlatform target);
// Does the remote pattern (an origin, optionally followed by "/*") match `url`?
bool pattern_matches(std::string_view pattern, std::string_view url);
// Is `url` one of the application's own pages?
bool is_local(std::string_view url);

// --- the application's own pages and the default icon ---

// "/index.html" gives the page; any other path nothing.
std::optional<std::string_view> asset(std::string_view path);
// 32 x 32 straight-alpha RGBA, rows from the top, transparent corners.
const std::array<std::uint8_t, 32 * 32 * 4>& default_icon();

struct AppManifest {
  AppIdentity identity;
  std::vector<WindowEntry> windows;
  DeepLinkSettings deep_link;
  UpdaterSettings updater;
  std::vector<std::string> enabled_sets = {"default", "windows"};
  BundleSettings bundle;
  std::vector<CommandPermission> permissions;
  std::vector<PermissionSet> sets;
  GrantTable grants;
  std::string service_origin;  // e.g. "https://velsor.example"
  std::string www_origin;      // the same with "www." in front of the host
  std::vector<std::string> outside_origins;  // challenge provider, documents, files

  const WindowEntry* window(std::string_view label) const;
};

// Builds the manifest for this build's service origin and update key. An internal error
// when a constant does not parse.
AppManifest build();
AppManifest build_for(std::string_view service_origin, std::string_view update_pubkey);

// The embedded configuration of a running application: attached once by run before anything
// reads it; reading it earlier is an internal error.
void attach(core::App& app, std::shared_ptr<const AppManifest> manifest);
const AppManifest& of(const core::App& app);

}  // namespace manifest

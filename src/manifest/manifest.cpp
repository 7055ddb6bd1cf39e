/*
 * Builds the application manifest: the command list, an allow and a deny permission per command,
 * and two permission sets split by platform. From the enabled sets it resolves a grant table that
 * says whether a command may be called from a given window label and page URL. build_for checks
 * the version and the https service origin, and derives the www origin and the main start URL.
 * attach keeps the finished manifest as const app state and of reads it back. Two embedded pages
 * and a generated icon are served here too.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "build_config.h"
#include "core/thread.h"

namespace resources {
extern const std::string_view index_html;
extern const std::string_view offline_html;
}

namespace manifest {

// The array size must equal the number of names, since fewer initializers would leave empty
// entries that still become permissions.
const std::array<std::string_view, 28> COMMANDS = {
    "check_for_updates",      "lock_activity",         "lock_configure",
    "lock_now",               "lock_status",           "lock_unlock",
    "meeting_capture_ack",    "meeting_capture_pause", "meeting_capture_resume",
    "meeting_capture_start",  "meeting_capture_status", "meeting_capture_stop",
    "meeting_open_settings",  "meeting_request_permission", "meeting_support",
    "native_auth_begin",      "native_heartbeat",      "native_ready",
    "notification_permission", "notification_request", "notify",
    "service_file",           "set_unread",            "start_drag",
    "toggle_maximize",        "win_close",             "win_is_maximized",
    "win_minimize",
};

namespace {

// The three window controls serve a custom title bar; only the "windows" set grants them.
constexpr std::array<std::string_view, 3> WINDOW_CONTROLS = {"win_close", "win_is_maximized",
                                                             "win_minimize"};

// Example: "lock_now" becomes "lock-now", giving the identifiers "allow-lock-now" and
// "deny-lock-now".
std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

bool is_window_control(std::string_view c) {
  return std::find(WINDOW_CONTROLS.begin(), WINDOW_CONTROLS.end(), c) != WINDOW_CONTROLS.end();
}

const std::vector<CommandGrant> NO_GRANTS;

}  // namespace

std::optional<Semver> Semver::parse(std::string_view text) {
  Semver v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    // A part may not start with a zero followed by another digit, so "1.02.3" fails while "1.0.3"
    // passes; an empty part fails too.
    if (p == end || (*p == '0' && p + 1 != end && p[1] != '.')) return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // from_chars rejects a missing number, a sign, or a value too large for 64 bits.
    if (ec != std::errc{}) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  // Trailing text after the patch number, such as "1.2.3-beta", rejects the whole version.
  if (p != end) return std::nullopt;
  return v;
}

std::vector<CommandPermission> command_permissions() {
  std::vector<CommandPermission> list;
  // The 28 allow entries come first, then the 28 deny entries; each names its one command, in
  // allow or in deny only.
  for (auto c : COMMANDS) list.push_back({"allow-" + dashed(c), {std::string(c)}, {}});
  for (auto c : COMMANDS) list.push_back({"deny-" + dashed(c), {}, {std::string(c)}});
  return list;
}

std::vector<PermissionSet> permission_sets(std::string_view service_origin) {
  std::string origin(service_origin);
  PermissionSet def{"default", {"main"}, true, {origin + "/*", origin}, {},
                    {TargetPlatform::macos, TargetPlatform::linux}};
  PermissionSet win{"windows", {"main"}, true, {origin + "/*", origin}, {},
                    {TargetPlatform::windows}};
  // Each command lands in exactly one set: the three window controls in "windows", the other 25 in
  // "default".
  for (auto c : COMMANDS) {
    (is_window_control(c) ? win : def).permissions.push_back("allow-" + dashed(c));
  }
  return {def, win};
}

GrantTable resolve(const std::vector<PermissionSet>& enabled,
                   const std::vector<CommandPermission>& permissions, TargetPlatform target) {
  GrantTable table;
  // A linear search keeps commands in the order they are first granted. Each returned reference is
  // used before the next call, so growth in emplace_back does not leave it dangling.
  auto line_for = [&](const std::string& command) -> std::vector<CommandGrant>& {
    for (auto& [name, grants] : table.lines)
      if (name == command) return grants;
    table.lines.emplace_back(command, std::vector<CommandGrant>{});
    return table.lines.back().second;
  };
  for (const auto& set : enabled) {
    if (std::find(set.platforms.begin(), set.platforms.end(), target) == set.platforms.end())
      continue;
    for (const auto& id : set.permissions) {
      auto perm = std::find_if(permissions.begin(), permissions.end(),
                               [&](const CommandPermission& p) { return p.identifier == id; });
      // Unknown permission identifiers are skipped, and only the allow list of a permission is
      // read.
      if (perm == permissions.end()) continue;
      for (const auto& command : perm->allow) {
        auto& grants = line_for(command);
        for (const auto& w : set.windows) {
          if (set.local) grants.push_back({command, w, {true, {}}});
          for (const auto& r : set.remote) grants.push_back({command, w, {false, r}});
        }
      }
    }
  }
  return table;
}

bool pattern_matches(std::string_view pattern, std::string_view url) {
  bool any_path = pattern.ends_with("/*");
  if (any_path) pattern.remove_suffix(2);
  auto want = core::origin_of(pattern);
  auto got = core::parse_url(url);
  if (!want || !got) return false;
  auto origin = core::origin_of(*got);
  if (!origin || *origin != *want) return false;
  return any_path ? got->path.starts_with("/") : (got->path.empty() || got->path == "/");
}

bool is_local(std::string_view url) {
  auto u = core::parse_url(url);
  return u && u->scheme == ASSET_SCHEME && u->has_authority && u->host == ASSET_HOST;
}

const std::vector<CommandGrant>& GrantTable::grants(std::string_view command) const {
  for (const auto& [name, grants] : lines)
    if (name == command) return grants;
  // An unknown command gets the shared empty list, so the returned reference is always valid.
  return NO_GRANTS;
}

std::vector<std::string> GrantTable::granted_commands() const {
  std::vector<std::string> out;
  for (const auto& [name, grants] : lines) out.push_back(name);
  return out;
}

namespace {
bool grant_matches(const CommandGrant& g, std::string_view label, std::string_view url) {
  if (g.window != label) return false;
  // The window label must match exactly before the page is checked at all.
  return g.context.local ? is_local(url) : pattern_matches(g.context.remote, url);
}
}  // namespace

bool GrantTable::allows(std::string_view command, std::string_view label,
                        std::string_view url) const {
  const auto& gs = grants(command);
  return std::any_of(gs.begin(), gs.end(),
                     [&](const CommandGrant& g) { return grant_matches(g, label, url); });
}

bool GrantTable::covers(std::string_view label, std::string_view url) const {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return std::any_of(line.second.begin(), line.second.end(),
                       [&](const CommandGrant& g) { return grant_matches(g, label, url); });
  });
}

GrantTable::Covered GrantTable::covered(std::string_view label) const {
  Covered pages;
  for (const auto& [command, grants] : lines)
    for (const auto& g : grants) {
      if (g.window != label) continue;
      if (g.context.local)
        pages.local = true;
      else if (std::find(pages.remote.begin(), pages.remote.end(), g.context.remote) ==
               pages.remote.end())
        pages.remote.push_back(g.context.remote);
    }
  return pages;
}

std::optional<std::string_view> asset(std::string_view path) {
  if (path == "/index.html") return resources::index_html;
  if (path == OFFLINE_PAGE) return resources::offline_html;
  return std::nullopt;
}

const std::array<std::uint8_t, 32 * 32 * 4>& default_icon() {
  // A rounded square in the brand blue with a white envelope flap; corners transparent.
  static const auto icon = [] {
    std::array<std::uint8_t, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        auto* p = &px[(y * 32 + x) * 4];
        // Clamping the centre into [7, 25] gives every pixel of the inner square distance zero,
        // while corner pixels measure from the nearest corner centre. Example: pixel (0, 0) has
        // centre (0.5, 0.5), clamped to (7, 7), distance about 9.19, so it stays transparent.
        double cx = std::clamp(x + 0.5, 7.0, 25.0), cy = std::clamp(y + 0.5, 7.0, 25.0);
        double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        if (d > 7.0) continue;  // outside the rounded corner
        // The flap is two lines of slope 0.8 meeting at x = 15.5, row 9, plus the outline at rows
        // 9 and 22 and columns 7 and 24.
        bool flap = y >= 9 && y <= 22 && x >= 7 && x <= 24 &&
                    (std::abs((x - 15.5) * 0.8 - (y - 9)) < 1.0 ||
                     std::abs(-(x - 15.5) * 0.8 - (y - 9)) < 1.0 || y == 9 || y == 22 ||
                     x == 7 || x == 24);
        p[0] = flap ? 255 : 0x3b;
        p[1] = flap ? 255 : 0x82;
        p[2] = flap ? 255 : 0xf6;
        // Every pixel inside the shape is opaque; those skipped above keep the zero-initialised,
        // fully transparent value.
        p[3] = 255;
      }
    }
    return px;
  }();
  return icon;
}

const WindowEntry* AppManifest::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

AppManifest build_for(std::string_view service_origin, std::string_view update_pubkey) {
  AppManifest m;
  m.service_origin = std::string(service_origin);
  auto origin = core::origin_of(service_origin);
  if (!Semver::parse(m.identity.version)) core::internal_error("the application version does not parse");
  if (!origin || origin->scheme != "https") core::internal_error("the service origin does not parse");
  core::Origin www = *origin;
  // The www origin keeps the scheme and port and only prefixes the host.
  www.host = "www." + www.host;
  m.www_origin = www.serialize();

  WindowEntry main;
  main.url = m.service_origin + "/";
  if (!core::parse_url(main.url)) core::internal_error("the start URL does not parse");
  m.windows.push_back(main);
  for (auto o : build_config::outside_origins) m.outside_origins.emplace_back(o);
  m.updater.endpoints = {m.service_origin + "/api/desktop-updates/latest.json"};
  m.updater.pubkey = std::string(update_pubkey);
  m.permissions = command_permissions();
  m.sets = permission_sets(m.service_origin);
  std::vector<PermissionSet> enabled;
  // Sets are taken in the order of enabled_sets, and a name with no matching set adds nothing.
  for (const auto& name : m.enabled_sets)
    for (const auto& s : m.sets)
      if (s.identifier == name) enabled.push_back(s);
  // Grants are resolved for Linux only, so the "windows" set contributes nothing here even when it
  // is enabled.
  m.grants = resolve(enabled, m.permissions, TargetPlatform::linux);
  return m;
}

AppManifest build() {
  return build_for(build_config::service_origin, build_config::update_pubkey);
}

void attach(core::App& app, std::shared_ptr<const AppManifest> manifest) {
  app.keep<const AppManifest>(std::move(manifest));
}

const AppManifest& of(const core::App& app) {
  const auto* m = app.state<const AppManifest>();
  // Fails through internal_error when attach has not stored a manifest yet.
  if (!m) core::internal_error("the manifest is read before it is attached");
  return *m;
}

}  // namespace manifest

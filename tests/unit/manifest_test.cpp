/*
 * Pins the app manifest that build_for derives from the service origin. It covers the allow and
 * deny permission for each command and the grants that let only the service origin and the app's
 * own pages call commands in the main window. It also checks the window, updater and deep-link
 * constants, the built-in pages, the default icon and version parsing.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

constexpr const char* ORIGIN = "https://velsor.example";

TEST(Permissions, EveryCommandHasAllowThenDenyEntriesInNameOrder) {
  auto list = manifest::command_permissions();
  // 56 entries are 28 commands with one allow and one deny each. All allow entries come first,
  // then all deny entries, each half in command-name order, matching the sorted COMMANDS list.
  ASSERT_EQ(list.size(), 56u);
  EXPECT_EQ(list[0].identifier, "allow-check-for-updates");
  EXPECT_EQ(list[27].identifier, "allow-win-minimize");
  EXPECT_EQ(list[28].identifier, "deny-check-for-updates");
  EXPECT_EQ(list[55].identifier, "deny-win-minimize");
  auto lock = std::find_if(list.begin(), list.end(),
                           [](auto& p) { return p.identifier == "allow-lock-status"; });
  ASSERT_NE(lock, list.end());
  EXPECT_EQ(lock->allow, std::vector<std::string>{"lock_status"});
  EXPECT_TRUE(lock->deny.empty());
  EXPECT_TRUE(std::is_sorted(manifest::COMMANDS.begin(), manifest::COMMANDS.end()));
}

TEST(Grants, TwentyFiveCommandsWithThreeGrantsEachAndNoWindowControls) {
  auto m = manifest::build_for(ORIGIN, "key");
  auto granted = m.grants.granted_commands();
  EXPECT_EQ(granted.size(), 25u);
  for (const char* refused : {"win_close", "win_minimize", "win_is_maximized"}) {
    EXPECT_TRUE(m.grants.grants(refused).empty()) << refused;
    EXPECT_FALSE(m.grants.allows(refused, "main", "https://velsor.example/")) << refused;
  }
  for (const auto& name : granted) {
    const auto& g = m.grants.grants(name);
    ASSERT_EQ(g.size(), 3u) << name;
    EXPECT_TRUE(g[0].context.local);
    EXPECT_EQ(g[1].context.remote, "https://velsor.example/*");
    EXPECT_EQ(g[2].context.remote, "https://velsor.example");
    for (const auto& x : g) EXPECT_EQ(x.window, "main");
  }
}

TEST(Grants, OnlyTheServiceOriginOverHttpsAndOwnPagesInTheMainWindow) {
  auto m = manifest::build_for(ORIGIN, "key");
  struct Case {
    const char* label;
    const char* url;
    bool allowed;
  } cases[] = {
      {"main", "https://velsor.example", true},
      {"main", "https://velsor.example/", true},
      {"main", "https://velsor.example/mail/inbox?x=1#y", true},
      {"main", "https://VELSOR.example/", true},
      {"main", "https://velsor.example:443/", true},
      {"main", "velsor://app/index.html", true},
      {"other", "https://velsor.example/", false},
      {"Main", "https://velsor.example/", false},
      {"main", "https://www.velsor.example/", false},
      {"main", "http://velsor.example/", false},
      {"main", "https://velsor.example:8443/", false},
      {"main", "https://velsor.example.evil.test/", false},
      {"main", "https://evil.test/?https://velsor.example/", false},
      {"main", "https://user@evil.test/", false},
      {"main", "about:blank", false},
      {"main", "data:text/html,hi", false},
      {"main", "blob:https://velsor.example/123", false},
      {"main", "velsor://other/index.html", false},
      {"main", "", false},
  };
  // Matching is exact on scheme, host and port, but ignores host case and an explicit 443, and
  // allows any path, query or fragment. A subdomain, a longer host, the origin hidden in a query,
  // userinfo, http, another port, blob, data and about URLs, another host under the app scheme and
  // the empty string are all refused, as is any label but main, case included.
  for (const auto& c : cases)
    EXPECT_EQ(m.grants.allows("lock_status", c.label, c.url), c.allowed) << c.label << " " << c.url;
  // Command names must match exactly, so a trailing space fails; a plugin command has no grant
  // here.
  EXPECT_FALSE(m.grants.allows("lock_status ", "main", "https://velsor.example/"));
  EXPECT_FALSE(m.grants.allows("plugin:opener|open_url", "main", "https://velsor.example/"));
  EXPECT_TRUE(m.grants.covers("main", "https://velsor.example/x"));
  EXPECT_FALSE(m.grants.covers("main", "https://www.velsor.example/x"));
  // covered lists the pages the main window's grants reach; a window with no grants has no remote
  // patterns.
  auto pages = m.grants.covered("main");
  EXPECT_TRUE(pages.local);
  EXPECT_EQ(pages.remote, (std::vector<std::string>{"https://velsor.example/*", "https://velsor.example"}));
  EXPECT_TRUE(m.grants.covered("other").remote.empty());
}

TEST(Manifest, ConstantsAndOwnPages) {
  auto m = manifest::build_for("https://127.0.0.1:47443", "key");
  EXPECT_EQ(m.www_origin, "https://www.127.0.0.1:47443");
  ASSERT_NE(m.window("main"), nullptr);
  EXPECT_EQ(m.window("main")->url, "https://127.0.0.1:47443/");
  EXPECT_EQ(m.window("nope"), nullptr);
  EXPECT_EQ(m.updater.endpoints,
            std::vector<std::string>{"https://127.0.0.1:47443/api/desktop-updates/latest.json"});
  EXPECT_EQ(m.deep_link.desktop_schemes, (std::vector<std::string>{"velsorinbox", "mailto"}));
  EXPECT_EQ(m.outside_origins.size(), 3u);

  // Assets are looked up by exact path with a leading slash: a near name, a path without the slash
  // and the root all come back empty.
  auto page = manifest::asset("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 449u);
  EXPECT_EQ(std::count(page->begin(), page->end(), '\n'), 10);
  EXPECT_NE(page->find("<title>Velsor Inbox</title>"), std::string_view::npos);
  EXPECT_NE(page->find("<p>Loading Velsor Inbox\u2026</p>"), std::string_view::npos);
  EXPECT_FALSE(manifest::asset("/index.htm"));
  EXPECT_FALSE(manifest::asset("index.html"));
  EXPECT_FALSE(manifest::asset("/"));
  // The page for a load that failed carries its "Try again" and writes what it was told
  // only as text.
  auto offline = manifest::asset(manifest::OFFLINE_PAGE);
  ASSERT_TRUE(offline);
  EXPECT_NE(offline->find("Try again"), std::string_view::npos);
  EXPECT_EQ(offline->find("innerHTML"), std::string_view::npos);

  const auto& icon = manifest::default_icon();
  // Pixels are four bytes with alpha last and 32 to a row, so byte 3 is the first pixel's alpha
  // and (16 * 32 + 16) * 4 + 3 is the alpha of row 16, column 16.
  EXPECT_EQ(icon[3], 0);                       // top-left corner transparent
  EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 255);  // the middle is opaque
}

TEST(Manifest, VersionIsASemanticVersion) {
  auto v = manifest::Semver::parse("1.0.9");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->patch, 9u);
  // A version needs exactly three numeric parts without leading zeros. Comparison is numeric, so
  // patch 9 sorts before 10.
  for (const char* bad : {"1.0", "1.0.9.1", "01.0.9", "1.0.x", "", "1..9"})
    EXPECT_FALSE(manifest::Semver::parse(bad)) << bad;
  EXPECT_LT(*manifest::Semver::parse("1.0.9"), *manifest::Semver::parse("1.0.10"));
}

}  // namespace

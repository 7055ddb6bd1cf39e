// The bridge's events for one origin: the bound they share, and the line that a dropped one
// leaves.
#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge.h"
#include "fakes/fake_framework.h"
#include "manifest/manifest.h"

namespace {

using nlohmann::json;

constexpr const char* BARE = "https://velsor.example";
constexpr const char* WWW = "https://www.velsor.example";

struct Pages {
  Pages() {
    manifest::attach(app, std::make_shared<manifest::AppManifest>(manifest::build_for(BARE, "key")));
    bridge = &app.manage<bridge::Bridge>("Bridge");
    window = fw.add_window("main", std::string(BARE) + "/");
  }
  fakes::FakeFramework fw;
  core::App app{fw};
  bridge::Bridge* bridge;
  std::shared_ptr<fakes::FakeWindow> window;
};

// Twenty events for single origins wait, however they are shared out; the one dropped past them
// is said with the count that waits for its own origin's page.
TEST(BridgeForOneOrigin, ADroppedEventCountsWhatWaitsForItsOwnPage) {
  struct Case {
    std::size_t for_bare, for_www;
    std::string line;
  };
  const Case cases[] = {
      {0, 20, "dropped a page event for https://www.velsor.example: 20 already wait for its page\n"},
      {15, 5,
       "dropped a page event for https://www.velsor.example: 5 already wait for its page and 15 for other "
       "origins' pages\n"},
      {20, 0,
       "dropped a page event for https://www.velsor.example: 0 already wait for its page and 20 for other "
       "origins' pages\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Pages p;
    for (std::size_t i = 0; i < c.for_bare; ++i) bridge::emit_to(p.app, {{"type", "auth"}, {"n", i}}, BARE);
    for (std::size_t i = 0; i < c.for_www; ++i) bridge::emit_to(p.app, {{"type", "auth"}, {"n", i}}, WWW);
    bridge::emit(p.app, {{"type", "menu"}, {"id", "m"}});  // for any page: counted apart
    ::testing::internal::CaptureStderr();
    bridge::emit_to(p.app, {{"type", "auth"}, {"n", "late"}}, WWW);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    // What waited still reaches its page; the late one is gone.
    const json taken = bridge::take_ready(*p.bridge, std::string(WWW) + "/inbox");
    ASSERT_EQ(taken.size(), c.for_www + 1);
    EXPECT_EQ(taken.back()["id"], "m");
  }
}

}  // namespace

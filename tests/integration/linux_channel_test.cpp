// The wire forms of the Linux command channel and the launch arguments.
#include <gtest/gtest.h>

#include "platform/linux/channel_protocol.h"
#include "platform/linux/launch_args.h"

namespace la = linux_adapters;

namespace {

// The application's own pages as the shell hands them over.
platform::AppConfig own_pages() {
  platform::AppConfig config;
  config.asset_scheme = "velsor";
  config.asset_host = "app";
  return config;
}

}  // namespace

TEST(ChannelCall, ReadsCommandAndArguments) {
  auto call = la::parse_call(R"({"cmd":"notify","args":{"title":"t","body":null}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cmd, "notify");
  EXPECT_EQ(call->args, nlohmann::json({{"title", "t"}, {"body", nullptr}}));

  for (const char* no_args : {R"({"cmd":"lock_status"})", R"({"cmd":"lock_status","args":null})"}) {
    auto c = la::parse_call(no_args);
    ASSERT_TRUE(c) << no_args;
    EXPECT_TRUE(c->args.is_object() && c->args.empty()) << no_args;
  }
}

TEST(ChannelCall, RefusesWhatTheBridgeNeverSends) {
  for (const char* bad : {"", "null", "[]", "\"lock_status\"", "{}", R"({"cmd":1})",
                          R"({"cmd":null})", R"({"cmd":"x","args":[]})", R"({"cmd":"x","args":"a"})",
                          R"({"cmd":"x","args":1})", R"({"cmd":"x"} trailing)", "{\"cmd\":\"x\"",
                          R"({"cmd":"x","cmd":"lock_status"})"}) {
    EXPECT_FALSE(la::parse_call(bad)) << bad;
  }
}

TEST(ChannelAnswer, JsonAndBytes) {
  EXPECT_EQ(la::encode_json_answer("[]"), "j[]");
  EXPECT_EQ(la::encode_json_answer(R"("granted")"), "j\"granted\"");
  struct Case {
    std::vector<std::uint8_t> in;
    const char* out;
  } cases[] = {{{}, "b"},
               {{'f'}, "bZg=="},
               {{'f', 'o'}, "bZm8="},
               {{'f', 'o', 'o'}, "bZm9v"},
               {{'f', 'o', 'o', 'b', 'a', 'r'}, "bZm9vYmFy"},
               {{0x00, 0xff, 0xfe, 0x80}, "bAP/+gA=="}};
  for (const auto& c : cases) EXPECT_EQ(la::encode_bytes_answer(c.in), c.out);
}

TEST(BridgeTargets, PatternsNameHostsAndPrefixesNameExactOrigins) {
  platform::CoveredPages covered;
  covered.local = true;
  covered.remote = {"https://velsor.example:8443/*", "https://velsor.example:8443",
                    "https://Other.Example/*"};
  auto t = la::bridge_targets(covered, la::local_origin(own_pages()));
  // WebKit's patterns cannot carry a port; the scripts compare the exact origin.
  EXPECT_EQ(t.patterns, (std::vector<std::string>{"https://velsor.example/*",
                                                   "https://other.example/*", "velsor://app/*"}));
  EXPECT_EQ(t.prefixes, (std::vector<std::string>{"https://velsor.example:8443/",
                                                  "https://other.example/", "velsor://app/"}));
}

TEST(BridgeTargets, LeavesOutWhatIsNoWebOrigin) {
  platform::CoveredPages covered;
  covered.remote = {"https://velsor.example/path/*", "data:text/html,x", "about:blank",
                    "not a url", "https://velsor.example/?q", "https://velsor.example:443"};
  auto t = la::bridge_targets(covered, la::local_origin(own_pages()));
  EXPECT_EQ(t.patterns, (std::vector<std::string>{"https://velsor.example/*"}));
  EXPECT_EQ(t.prefixes, (std::vector<std::string>{"https://velsor.example/"}));
  EXPECT_TRUE(la::bridge_targets({}, la::local_origin(own_pages())).patterns.empty());
}

TEST(BridgeTargets, ScriptsGetTheirOriginList) {
  EXPECT_EQ(la::with_prefixes("(function(p){})(/*PREFIXES*/);", {"https://a.example/", "x\"y"}),
            R"((function(p){})(["https://a.example/","x\"y"]);)");
  EXPECT_EQ(la::with_prefixes("no marker", {"a"}), "no marker");
}

TEST(Navigation, WhichSchemesWaitForTheLoadCheck) {
  for (const char* later : {"https://x.example/", "HTTP://x.example/", "about:blank", "data:,x",
                            "blob:https://x.example/1", "velsor://app/index.html"})
    EXPECT_TRUE(la::checked_at_load_start(later, own_pages().asset_scheme)) << later;
  for (const char* now : {"mailto:a@b.example", "tel:+1", "file:///etc/passwd", "velsorinbox://x",
                          "javascript:1", "ftp://x.example/", "no-scheme"})
    EXPECT_FALSE(la::checked_at_load_start(now, own_pages().asset_scheme)) << now;
}

TEST(Navigation, AScriptForThePageRunsOnlyWhereBothPagesPass) {
  auto service_only = [](std::string_view url) { return url.starts_with("https://velsor.example/"); };
  const std::string service = "https://velsor.example/inbox", other = "https://other.test/";
  struct Case {
    std::string shown;
    bool loading;
    std::string coming;
    bool runs;
  } cases[] = {
      {service, false, "", true},
      {service, true, service, true},
      {service, true, other, false},  // the page leaving for another site must not hear it
      {other, false, "", false},
      {other, true, service, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(la::script_may_run(service_only, c.shown, c.loading, c.coming), c.runs)
        << c.shown << " " << c.loading << " " << c.coming;
  EXPECT_TRUE(la::script_may_run(nullptr, other, true, other));
}

TEST(LaunchArguments, SplitsTheCommandLineBlock) {
  using V = std::vector<std::string>;
  static const char block[] = "velsor-inbox\0mailto:a@b\0\0x\0";
  EXPECT_EQ(la::split_cmdline(std::string(block, sizeof block - 1)),
            (V{"velsor-inbox", "mailto:a@b", "", "x"}));
  EXPECT_EQ(la::split_cmdline(std::string("a\0b", 3)), (V{"a", "b"}));
  EXPECT_EQ(la::split_cmdline(""), V{});
  EXPECT_FALSE(la::own_arguments().empty());
}

TEST(LaunchArguments, OnlyRegisteredSchemesAreDeepLinks) {
  std::vector<std::string> argv = {"mailto:self",          "--flag",
                                   "velsorinbox://auth?x", "MAILTO:a@b.example",
                                   "mailto",               "velsorinboxx://x",
                                   "https://velsor.example/", "velsorinbox:"};
  EXPECT_EQ(la::deep_link_arguments(argv, {"velsorinbox", "mailto"}),
            (std::vector<std::string>{"velsorinbox://auth?x", "MAILTO:a@b.example", "velsorinbox:"}));
  EXPECT_TRUE(la::deep_link_arguments(argv, {}).empty());
}

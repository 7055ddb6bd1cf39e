/*
 * Checks that core::origin_of serializes the origins of hierarchical http and https URLs, rejects
 * opaque or malformed ones, and that core::parse_url splits a custom-scheme URL into its parts.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace {

TEST(Url, OriginsAndTheirSerialization) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: opaque or not a URL
  } cases[] = {
      {"https://Velsor.Example/a?b#c", "https://velsor.example"},
      {"https://velsor.example:443/", "https://velsor.example"},
      {"https://velsor.example:8443", "https://velsor.example:8443"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://user:pw@host.test/", "https://host.test"},
      {"https://[::1]:47443/x", "https://[::1]:47443"},
      {"  https://trim.test/  ", "https://trim.test"},
      {"mailto:a@b.test", nullptr},
      {"data:text/html,x", nullptr},
      {"about:blank", nullptr},
      {"velsor://app/index.html", nullptr},
      {"https:no-slashes", nullptr},
      {"https://", nullptr},
      {"https://bad host/", nullptr},
      {"https://host:99999/", nullptr},
      {"not a url", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto o = core::origin_of(c.url);
    // A null expected origin means origin_of must return an empty result, not an opaque origin.
    if (c.origin) {
      ASSERT_TRUE(o) << c.url;
      EXPECT_EQ(o->serialize(), c.origin) << c.url;
    } else {
      EXPECT_FALSE(o) << c.url;
    }
  }
}

TEST(Url, PartsAndDecoding) {
  auto u = core::parse_url("velsorinbox://auth?code=a%20b&state=%zz#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "velsorinbox");
  EXPECT_EQ(u->host, "auth");
  // The query stays undecoded, even with the invalid escape "%zz".
  EXPECT_EQ(u->query.value_or(""), "code=a%20b&state=%zz");
  EXPECT_EQ(u->fragment.value_or(""), "f");
  // Only complete escapes decode; "%zz" and the trailing "%4" are left as they are.
  EXPECT_EQ(core::percent_decode("a%20b%zz%4"), "a b%zz%4");
  // A newline inside the URL makes parsing fail.
  EXPECT_FALSE(core::parse_url("https://a.test/\nx"));
}

}  // namespace

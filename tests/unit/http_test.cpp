/*
 * Tests the HTTP layer: from which page origin the API may be used, how the session cookie is read
 * from the web view and on which thread, what requests go out with which headers and limits, and
 * how a response becomes a body or an error. Most tests use Bench, an app on a fake framework with
 * a main window whose URL, cookies, canned replies and recorded requests the tests set and read. A
 * few build a FakeFramework directly to control which thread is main and how its loop runs posts.
 */
#include "http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/url.h"
#include "core/version.h"
#include "fakes/wait.h"
#include "poll_fixture.h"

namespace {

using mailtest::Bench;

// Dereferences the parse result, so the service origin must parse.
std::string host_of_service() { return core::origin_of(http::service_origin())->host; }

TEST(HttpOrigin, AllowsOnlyTheServiceOriginAndItsWwwVariant) {
  const std::string host = host_of_service();
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  // Only an exact scheme, host and port match; hosts that merely begin or end with the service
  // host, other ports, plain http and the app's own page all give none.
  const Case cases[] = {
      {http::service_origin() + "/inbox?x=1", http::service_origin()},
      {http::www_origin() + "/", http::www_origin()},
      {"https://" + host + ":8443/", std::nullopt},          // another port
      {"http://" + host + "/", std::nullopt},                // not https
      {"https://login.example.org/oauth", std::nullopt},     // a sign-in provider
      {"https://evil" + host + "/", std::nullopt},
      {"https://" + host + ".evil.example/", std::nullopt},
      {"velsor://app/index.html", std::nullopt},              // our own page: opaque origin
      {"", std::nullopt},                                     // nothing loaded yet
  };
  for (const auto& c : cases) {
    // A fresh Bench per case, so one case's URL cannot carry into the next.
    Bench b;
    b.window->view.url = c.url;
    EXPECT_EQ(http::api_origin(b.app), c.origin) << c.url;
  }
}

TEST(HttpOrigin, WwwVariantKeepsSchemeAndPort) {
  auto service = *core::origin_of(http::service_origin());
  auto www = *core::origin_of(http::www_origin());
  EXPECT_EQ(www.host, "www." + service.host);
  EXPECT_EQ(www.scheme, service.scheme);
  EXPECT_EQ(www.port, service.port);
}

// Three ways to get none: no main window, a call from the main thread, and a main loop that has
// ended.
TEST(HttpOrigin, NoneWithoutWindowOnTheMainThreadOrAfterTheLoop) {
  {
    fakes::FakeFramework fw;
    core::App app(fw);
    // No thread is main and posts run at once, so only the missing window can make the answer
    // none.
    fw.main_loop.set_main_thread(std::thread::id());
    fw.main_loop.run_posts_inline = true;
    EXPECT_EQ(http::api_origin(app), std::nullopt);  // no main window yet
  }
  {
    fakes::FakeFramework fw;  // the calling thread is the main thread
    core::App app(fw);
    fw.add_window("main", http::service_origin() + "/");
    EXPECT_EQ(http::api_origin(app), std::nullopt);
    // On the main thread the answer is none without anything being posted to the loop.
    EXPECT_EQ(fw.main_loop.pending(), 0u);
  }
  {
    Bench b;
    b.fw.main_loop.ended = true;
    EXPECT_EQ(http::api_origin(b.app), std::nullopt);
  }
}

TEST(HttpCookie, ReadsTheSessionCookieAsNameEqualsValue) {
  Bench b;
  EXPECT_EQ(http::session_cookie(b.app, Bench::origin()), "ardel_sid=s3cret");
  // The view was asked once, for the exact origin given.
  EXPECT_EQ(b.window->view.cookie_requests, std::vector<std::string>{Bench::origin()});
}

TEST(HttpCookie, NoneWhenMissingUnsafeOrNotAskable) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> arrange;
    std::string url;
  };
  // The cookie name is matched case-sensitively; values with CR or LF are refused because they
  // would split the header; a URL that does not parse, an ended loop and a call from the main
  // thread all give none.
  const Case cases[] = {
      {"signed out", [](Bench& b) { b.window->view.cookies.clear(); }, Bench::origin()},
      {"another cookie only",
       [](Bench& b) {
         b.window->view.cookies.clear();
         b.window->view.cookies["ARDEL_SID"] = "x";
       },
       Bench::origin()},
      {"line feed", [](Bench& b) { b.window->view.cookies["ardel_sid"] = "a\nb: c"; }, Bench::origin()},
      {"carriage return", [](Bench& b) { b.window->view.cookies["ardel_sid"] = "a\rb"; }, Bench::origin()},
      {"not a URL", [](Bench&) {}, "not a url"},
      {"loop ended", [](Bench& b) { b.fw.main_loop.ended = true; }, Bench::origin()},
      {"on the main thread",
       [](Bench& b) {
         b.fw.main_loop.set_main_thread(std::this_thread::get_id());
       },
       Bench::origin()},
  };
  for (const auto& c : cases) {
    Bench b;
    c.arrange(b);
    EXPECT_EQ(http::session_cookie(b.app, c.url), std::nullopt) << c.name;
  }
}

TEST(HttpCookie, WorkerWaitsForTheMainThread) {
  // The test thread stands in for the main loop, running pending posts inside the wait until the
  // worker has its answer.
  fakes::FakeFramework fw;  // the test thread is the main thread and runs the loop
  core::App app(fw);
  auto window = fw.add_window("main", http::service_origin() + "/");
  window->view.cookies["ardel_sid"] = "v";
  std::atomic<bool> done{false};
  std::optional<std::string> cookie;
  std::thread worker([&] {
    cookie = http::session_cookie(app, http::service_origin());
    done = true;
  });
  fakes::wait_until(
      [&] {
        fw.main_loop.run_pending();
        return done.load();
      },
      "the worker's cookie read");
  worker.join();
  EXPECT_EQ(cookie, "ardel_sid=v");
}

// Headers go out in a fixed order, cookie, accept, then content-type for POST only; every request
// carries the versioned agent, a 25 s timeout and a 10 MiB body cap, 10 * 1024 * 1024 = 10485760
// bytes.
TEST(HttpRequests, HeadersInOrderWithOurAgentAndLimit) {
  Bench b;
  b.replies["/x"] = {200, "{}"};
  ASSERT_EQ(http::get(b.app, Bench::origin() + "/x", "ardel_sid=1"), "{}");
  ASSERT_EQ(http::post_json(b.app, Bench::origin() + "/x", "ardel_sid=1", R"({"a":1})"), "{}");
  auto sent = b.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].headers, (platform::Headers{{"cookie", "ardel_sid=1"}, {"accept", "application/json"}}));
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].headers, (platform::Headers{{"cookie", "ardel_sid=1"},
                                                {"accept", "application/json"},
                                                {"content-type", "application/json"}}));
  EXPECT_EQ(sent[1].body, R"({"a":1})");
  for (const auto& r : sent) {
    EXPECT_EQ(r.url, Bench::origin() + "/x");
    // The agent states the build's own version, whatever it is.
    EXPECT_EQ(r.user_agent, std::string("VelsorInbox-Desktop/") + core::version());
    EXPECT_EQ(r.timeout, std::chrono::seconds(25));
    EXPECT_EQ(r.max_body, 10u * 1024 * 1024);
  }
}

TEST(HttpRequests, NoAnswerAndUnsendableCookieAreTransportErrors) {
  Bench b;
  // No canned reply for this path, so the fake transport answers "connection refused".
  auto lost = http::get(b.app, Bench::origin() + "/nowhere", "ardel_sid=1");
  ASSERT_FALSE(lost);
  ASSERT_TRUE(lost.error().as_transport());
  EXPECT_EQ(lost.error().as_transport()->message, "connection refused");

  b.replies["/x"] = {200, "{}"};
  // A cookie with CR LF is refused before sending, so the request count stays at the one above.
  auto injected = http::post_json(b.app, Bench::origin() + "/x", "a=1\r\nx-evil: 1", "{}");
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().as_transport());
  EXPECT_EQ(b.requests().size(), 1u);  // only the first request went out
}

TEST(HttpFinish, StatusAndBody) {
  using Body = std::expected<std::string, std::string>;
  struct Case {
    int status;
    Body body;
    std::optional<std::string> ok;
    std::optional<int> error_status;  // else a transport error
  };
  // Any 2xx gives the body, even an empty 204; other statuses, 300 among them, give a status error
  // that keeps the body. A failed body read or invalid UTF-8 is a transport error, even with
  // status 500.
  const Case cases[] = {
      {204, Body(""), "", {}},
      {200, Body("{\"a\":\"\xC3\xA9\"}"), "{\"a\":\"\xC3\xA9\"}", {}},
      {299, Body("x"), "x", {}},
      {401, Body("{\"error\":\"signed out\"}"), {}, 401},
      {500, Body("<html>"), {}, 500},
      {300, Body(""), {}, 300},
      {200, Body(std::unexpected("body longer than 10485760 bytes")), {}, {}},
      {200, Body("\xFF"), {}, {}},
      {500, Body("ok\xC3"), {}, {}},
  };
  for (const auto& c : cases) {
    auto r = http::finish(platform::HttpResponse{c.status, {}, c.body});
    if (c.ok) {
      EXPECT_EQ(r, *c.ok) << c.status;
    } else if (c.error_status) {
      ASSERT_FALSE(r) << c.status;
      ASSERT_TRUE(r.error().as_status()) << c.status;
      EXPECT_EQ(r.error().as_status()->status, *c.error_status);
      EXPECT_EQ(r.error().as_status()->body, *c.body);
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_TRUE(r.error().as_transport()) << c.status;
    }
  }
}

}  // namespace

/*
 * Tests how poll::action_body builds each action's request body and how poll::run posts a
 * notification action (mark done, trash or reply) and turns the outcome into user-facing text,
 * where nullopt means success. Each case builds a fresh Bench, so the fake service's replies, the
 * window's URL and its cookies start from the fixture's signed-in defaults. The tests then check
 * the request that was sent, if any, and the text returned.
 */
#include "poll/actions.h"

#include <gtest/gtest.h>

#include "poll_fixture.h"

namespace {

using mailtest::Bench;
using poll::ActionKind;

TEST(PollActions, BodiesAndPaths) {
  // The reply text keeps its quotes escaped, and in the expected output "text" comes before
  // "token".
  EXPECT_EQ(poll::action_body(ActionKind::reply, "tk", "hi \"there\""),
            R"({"text":"hi \"there\"","token":"tk"})");
  // A reply without text leaves out the "text" key entirely rather than sending null or an empty
  // string.
  EXPECT_EQ(poll::action_body(ActionKind::reply, "tk", std::nullopt), R"({"token":"tk"})");
  // Only reply carries text; for mark_done the given text is dropped.
  EXPECT_EQ(poll::action_body(ActionKind::mark_done, "tk", "ignored"), R"({"token":"tk"})");

  // Each action kind has its own endpoint path on the service's origin.
  const std::pair<ActionKind, const char*> paths[] = {
      {ActionKind::mark_done, "/api/notify/action"},
      {ActionKind::trash, "/api/notify/trash"},
      {ActionKind::reply, "/api/notify/reply"}};
  for (auto [kind, path] : paths) {
    Bench b;
    // A 204 with an empty body counts as success, so run returns nullopt.
    b.replies[path] = {204, ""};
    EXPECT_EQ(poll::run(b.app, kind, "tk", "x"), std::nullopt);
    auto sent = b.requests();
    // Exactly one request is sent per action, with no retry and no other call.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].url, Bench::origin() + path);
    // The window's session cookie is sent as the first header of the request.
    EXPECT_EQ(sent[0].headers[0], (std::pair<std::string, std::string>{"cookie", "ardel_sid=s3cret"}));
  }
}

TEST(PollActions, FailureTexts) {
  // other_site moves the window off the origin, signed_out drops its cookies, no_answer removes
  // every reply so the fake transport reports a refused connection, and refused keeps the 401
  // replies.
  enum class Setup { other_site, signed_out, no_answer, refused };
  struct Case {
    Setup setup;
    ActionKind kind;
    const char* text;
  };
  // Reply failures all say the reply wasn't sent, while the other two actions name themselves and
  // send the user back to the app.
  const Case cases[] = {
      {Setup::other_site, ActionKind::mark_done, "Open Velsor Inbox to mark it done."},
      {Setup::other_site, ActionKind::trash, "Open Velsor Inbox to move it to Trash."},
      {Setup::other_site, ActionKind::reply, "Your reply wasn't sent."},
      {Setup::signed_out, ActionKind::mark_done, "You are signed out. Open Velsor Inbox to mark it done."},
      {Setup::signed_out, ActionKind::trash, "You are signed out. Open Velsor Inbox to move it to Trash."},
      {Setup::signed_out, ActionKind::reply, "You are signed out, so your reply wasn't sent."},
      {Setup::no_answer, ActionKind::mark_done, "Couldn't mark it done, no connection. Open Velsor Inbox to try again."},
      {Setup::no_answer, ActionKind::trash, "Couldn't move it to Trash, no connection. Open Velsor Inbox to try again."},
      {Setup::no_answer, ActionKind::reply, "No connection, so your reply wasn't sent."},
      {Setup::refused, ActionKind::mark_done, "Couldn't mark it done. Open Velsor Inbox to try again."},
      {Setup::refused, ActionKind::trash, "Couldn't move it to Trash. Open Velsor Inbox to try again."},
      {Setup::refused, ActionKind::reply, "Your reply wasn't sent."},
  };
  for (const auto& c : cases) {
    Bench b;
    for (auto path : {"/api/notify/action", "/api/notify/trash", "/api/notify/reply"})
      b.replies[path] = {401, ""};
    if (c.setup == Setup::other_site) b.window->view.url = "https://elsewhere.example/";
    if (c.setup == Setup::signed_out) b.window->view.cookies.clear();
    if (c.setup == Setup::no_answer) b.replies.clear();
    EXPECT_EQ(poll::run(b.app, c.kind, "tk", "x"), c.text) << c.text;
    // Off-origin and signed-out cases must fail before any request is made; only the other two
    // reach the transport.
    bool asked = c.setup == Setup::no_answer || c.setup == Setup::refused;
    EXPECT_EQ(b.requests().size(), asked ? 1u : 0u) << c.text;
  }
}

TEST(PollActions, ServiceErrorTextAndWhatCountsAsSuccess) {
  using Body = std::expected<std::string, std::string>;
  struct Case {
    int status;
    Body body;
    std::optional<std::string> result;
  };
  // The generic mark_done refusal, used whenever a failed answer has no usable error string.
  const std::string refused = "Couldn't mark it done. Open Velsor Inbox to try again.";
  // Any 2xx status is success whatever the body, even an unreadable or failed read. Otherwise the
  // body's "error" is shown only when it is a nonempty string in a well-formed object without
  // duplicate keys.
  const Case cases[] = {
      {200, Body("{\"error\":\"ignored on success\"}"), std::nullopt},
      {204, Body(""), std::nullopt},
      {200, Body("\xFF not text"), std::nullopt},
      {200, Body(std::unexpected("body longer than 10485760 bytes")), std::nullopt},
      {400, Body(R"({"error":"That message is gone."})"), "That message is gone."},
      {401, Body(R"({"error":"Sign in again."})"), "Sign in again."},
      {401, Body(""), refused},
      {500, Body(R"({"error":""})"), refused},
      {500, Body(R"({"error":5})"), refused},
      {500, Body(R"(["error"])"), refused},
      {500, Body("<html>oops</html>"), refused},
      {500, Body(R"({"error":"a","error":"b"})"), refused},
      {502, Body(std::unexpected("connection lost while reading")), refused},
  };
  for (const auto& c : cases) {
    Bench b;
    // Replaces the fixture's path-based handler, so every request gets this case's status and body
    // whatever its path.
    b.fw.fake_http.handler = [&](const platform::HttpRequest&) {
      return std::expected<platform::HttpResponse, std::string>(platform::HttpResponse{c.status, {}, c.body});
    };
    EXPECT_EQ(poll::run(b.app, ActionKind::mark_done, "tk", std::nullopt), c.result) << c.status;
  }
}

}  // namespace

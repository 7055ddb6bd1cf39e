/*
 * Exercises deep links and sign-in: parse_deep_link turns mailto and velsorinbox URLs into compose
 * events or sign-in callbacks, and helpers make base64url text, a challenge and form bodies. The
 * SignIn fixture puts a manifest, AuthState and Bridge on a fake framework with one main window.
 * native_auth_begin stores a pending state and verifier and opens the start page in the browser.
 * handle_url later matches a callback's state against that pending entry, clears it, and queues an
 * auth or auth-error event on the bridge for a page of the origin that began.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <memory>

#include "bridge/bridge.h"
#include "core/url.h"
#include "fakes/failing_random.h"
#include "fakes/fake_framework.h"
#include "manifest/manifest.h"

namespace {

using nlohmann::json;

// Yields an empty string when n is zero or negative.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The "compose" event a link gives, or null when the link asks for none.
json compose_of(const std::string& url) {
  // Only a Compose link yields an event; callbacks and unknown links give null json, so the table
  // can write nullptr for them.
  auto link = auth::parse_deep_link(url);
  const auto* c = std::get_if<auth::Compose>(&link);
  return c ? auth::compose_json(c->to, c->cc, c->bcc, c->subject, c->body) : json();
}

json compose(json to, json cc, json bcc, std::string subject, std::string body) {
  return {{"bcc", bcc}, {"body", body}, {"cc", cc}, {"subject", subject}, {"to", to}, {"type", "compose"}};
}

// An empty address list, unlike null json, which means no event at all.
const json NONE = json::array();

TEST(DeepLink, ComposeLinks) {
  struct Case {
    std::string url;
    json event;
  };
  const Case cases[] = {
      {"mailto:ann,bob?cc=cid&subject=Hi+there", compose({"ann", "bob"}, {"cid"}, NONE, "Hi there", "")},
      // Keys of mailto links in any case; of velsorinbox links exactly.
      {"mailto:?To=ann&CC=c&Bcc=b&SUBJECT=s&bOdY=x", compose({"ann"}, {"c"}, {"b"}, "s", "x")},
      {"velsorinbox://compose?To=ann", compose(NONE, NONE, NONE, "", "")},
      {"mailto:ann?to=bob", compose({"ann", "bob"}, NONE, NONE, "", "")},
      // The path keeps its plus sign; the query's is a space; escapes are decoded in both.
      {"mailto:a+b%40x.test?subject=%E2%82%AC+5%2B1&body=line%0Anext",
       compose({"a+b@x.test"}, NONE, NONE, "\xE2\x82\xAC 5+1", "line\nnext")},
      // The first pair of a key wins, whatever the case of the later ones.
      {"mailto:?subject=first&Subject=second&cc=a&CC=b", compose(NONE, {"a"}, NONE, "first", "")},
      {"velsorinbox://compose?subject=one&subject=two", compose(NONE, NONE, NONE, "one", "")},
      // Invalid UTF-8: one U+FFFD for each maximal subpart.
      {"mailto:%C3?subject=%FF%E2%82x%F0%9F%98", compose({"\xEF\xBF\xBD"}, NONE, NONE,
                                                         "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD", "")},
      {"MAILTO:ann?subject=Hi#not-the-subject", compose({"ann"}, NONE, NONE, "Hi", "")},
      {"velsorinbox://compose/any/path?to=a%2Cb&subject=S&body=B+c", compose({"a", "b"}, NONE, NONE, "S", "B c")},
      {"velsorinbox://compose", compose(NONE, NONE, NONE, "", "")},
      {"mailto:", compose(NONE, NONE, NONE, "", "")},
      // Nothing for other hosts and schemes.
      {"velsorinbox://settings?to=a", nullptr},
      {"velsorinbox:compose?to=a", nullptr},
      {"velsorinbox://COMPOSE?to=a", nullptr},
      {"https://velsor.example/?to=a", nullptr},
      {"no scheme at all", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_of(c.url), c.event) << c.url;
}

TEST(DeepLink, SignInCallbacks) {
  struct Case {
    std::string url;
    auth::Link link;
  };
  // Code, error and state are each optional and kept as given; the first state wins and CODE is
  // not code; a mailto link whose path is auth is still a compose link.
  const Case cases[] = {
      {"velsorinbox://auth?code=C1&state=S1&error=E", auth::Callback{"C1", "E", "S1"}},
      {"velsorinbox://auth?state=S1&error=access+denied", auth::Callback{std::nullopt, "access denied", "S1"}},
      {"velsorinbox://auth?state=one&state=two&CODE=x", auth::Callback{std::nullopt, std::nullopt, "one"}},
      {"velsorinbox://auth", auth::Callback{}},
      {"velsorinbox://other?code=C", std::monostate{}},
      {"mailto:auth?code=C", auth::Compose{"auth", "", "", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::parse_deep_link(c.url), c.link) << c.url;
}

TEST(DeepLink, AddressListsAndClips) {
  std::string many;
  // 150 addresses with a trailing comma; list keeps only the first 100, in order.
  for (int i = 0; i < 150; ++i) many += "a" + std::to_string(i) + "@x.test,";
  auto hundred = auth::list(many);
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_EQ(hundred.front(), "a0@x.test");
  EXPECT_EQ(hundred.back(), "a99@x.test");
  // Empty pieces between commas are dropped rather than kept as empty addresses.
  EXPECT_EQ(auth::list(" , ,ann, "), (std::vector<std::string>{"ann"}));
  // Unicode white space is trimmed too, and only at the ends.
  EXPECT_EQ(auth::list("\xC2\xA0" "ann lee\xE3\x80\x80,\tbob\n"), (std::vector<std::string>{"ann lee", "bob"}));
  EXPECT_TRUE(auth::list("").empty());

  // clip counts characters, not bytes: 25000 copies of a two-byte sequence come back as the first
  // 20000 copies.
  EXPECT_EQ(auth::clip(repeat("\xC3\xA9", 25000)), repeat("\xC3\xA9", 20000));
  // 19999 single bytes plus one four-byte character make 20000 characters, so that character is
  // kept whole and yz is dropped.
  EXPECT_EQ(auth::clip(repeat("x", 19999) + "\xF0\x9F\x98\x80" "yz"), repeat("x", 19999) + "\xF0\x9F\x98\x80");
  EXPECT_EQ(auth::clip("short"), "short");
  // The same bound applies inside compose events: 25000 body characters and 20001 subject
  // characters both come back as 20000.
  auto event = compose_of("mailto:?body=" + repeat("%C3%A9", 25000) + "&subject=" + repeat("s", 20001));
  EXPECT_EQ(event["body"], repeat("\xC3\xA9", 20000));
  EXPECT_EQ(event["subject"], repeat("s", 20000));
  // Empty address text gives empty arrays, not arrays holding one empty string.
  EXPECT_EQ(auth::compose_json("", "", "", "", "").dump(),
            R"({"bcc":[],"body":"","cc":[],"subject":"","to":[],"type":"compose"})");
}

TEST(SignInCrypto, ChallengeOfTheRfc7636Example) {
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                  125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                  191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The 32 octets encode to a 43-character verifier, and the challenge is derived from that text,
  // not from the octets.
  std::string verifier = auth::b64url(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(auth::challenge(verifier).value_or(""), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignInCrypto, Base64urlWithoutPadding) {
  // Without padding, 1, 2 and 3 bytes give 2, 3 and 4 characters; the last case's bytes land on
  // the two characters where this alphabet has - and _ in place of + and /.
  EXPECT_EQ(auth::b64url(""), "");
  EXPECT_EQ(auth::b64url("f"), "Zg");
  EXPECT_EQ(auth::b64url("fo"), "Zm8");
  EXPECT_EQ(auth::b64url("foo"), "Zm9v");
  EXPECT_EQ(auth::b64url("\xFB\xFF\xBF"), "-_-_");
  // n random bytes give ceil(4n/3) characters: 9 give 12, 16 give 22 and 32 give 43.
  for (auto [n, chars] : {std::pair{9, 12}, {16, 22}, {32, 43}}) {
    std::string a = auth::random_b64url(n).value_or("");
    EXPECT_EQ(a.size(), static_cast<std::size_t>(chars));
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a, auth::random_b64url(n).value_or(""));
  }
}

TEST(SignInCrypto, FormEncoding) {
  // Spaces become plus and only letters, digits and *-._ stay bare, so ~ and + are escaped, and
  // non-ASCII text is escaped byte by byte.
  EXPECT_EQ(auth::form_encode({{"a b", "x&y=z/é"}, {"k", "*-._~+"}}),
            "a+b=x%26y%3Dz%2F%C3%A9&k=*-._%7E%2B");
}

// The shell's pieces that sign-in needs, on the fake framework: a page of the service in the
// main window.
class SignIn : public ::testing::Test {
 protected:
  // The window opens on a page of the manifest's origin, because native_auth_begin refuses a
  // window showing any other page or none.
  SignIn() {
    manifest::attach(app, std::make_shared<manifest::AppManifest>(
        manifest::build_for("https://velsor.example", "key")));
    app.manage<auth::AuthState>("AuthState");
    bridge = &app.manage<bridge::Bridge>("Bridge");
    window = fw.add_window("main", "https://velsor.example/inbox");
  }

  // Begins a sign-in and answers the state and challenge of the URL opened in the browser.
  std::pair<std::string, std::string> begin(std::optional<std::string> link = std::nullopt,
                                            std::optional<std::string> hint = std::nullopt) {
    // State and challenge are read from the query of the last URL handed to the fake opener.
    auto r = auth::native_auth_begin(app, window, link, hint);
    EXPECT_TRUE(r) << r.error();
    auto url = core::parse_url(fw.fake_opener.opened.back());
    EXPECT_TRUE(url);
    return {*auth::query_value(*url->query, "state", false), *auth::query_value(*url->query, "challenge", false)};
  }
  std::optional<auth::PendingSignIn> pending() { return app.state<auth::AuthState>()->pending; }
  // handle_url writes refusals and dropped events to stderr, so an empty capture means nothing was
  // refused.
  std::string handle(const std::string& url) {
    ::testing::internal::CaptureStderr();
    auth::handle_url(app, url);
    return ::testing::internal::GetCapturedStderr();
  }
  // What a page of the service that asks now gets; then it is gone again.
  std::vector<json> queued() {
    // Takes what waits for the inbox page, then starts a load, which ends that page, so later
    // events queue instead of reaching a view.
    auto taken = bridge::take_ready(*bridge, "https://velsor.example/inbox");
    bridge::page_load_started(*bridge);
    return taken;
  }
  // A new page at `url` loads in the main window and asks for its events.
  json page_ready(const std::string& url) {
    // After this the page at url is the one listening, so events for its origin go straight to the
    // view instead of queueing.
    bridge::page_load_started(*bridge);
    bridge::page_load_finished(*bridge);
    window->view.url = url;
    return bridge::take_ready(*bridge, url);
  }

  fakes::FakeFramework fw;
  core::App app{fw};
  bridge::Bridge* bridge;
  std::shared_ptr<fakes::FakeWindow> window;
};

TEST_F(SignIn, BeginOpensTheStartPageWithStateAndChallenge) {
  auto [state, challenge] = begin("inbox/1", "a b@x.test");
  const std::string url = fw.fake_opener.opened.at(0);
  EXPECT_TRUE(url.starts_with("https://velsor.example/api/auth/native/start?state=" + state + "&challenge=" + challenge +
                              "&link=inbox%2F1&hint=a+b%40x.test"))
      << url;
  auto p = pending();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, state);
  // 22 characters come from 16 random bytes and 43 from 32, as the lengths checked above show.
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(p->verifier.size(), 43u);
  EXPECT_EQ(challenge, auth::challenge(p->verifier).value_or(""));
  // The verifier stays in the app; only its challenge goes to the browser.
  EXPECT_EQ(url.find(p->verifier), std::string::npos);
  EXPECT_EQ(p->origin, "https://velsor.example");

  // An empty link and no hint are both left out, so state and challenge are the only two
  // parameters.
  begin("", std::nullopt);
  auto only = core::parse_url(fw.fake_opener.opened.at(1));
  EXPECT_EQ(only->query->find("link"), std::string::npos);
  EXPECT_EQ(only->query->find("hint"), std::string::npos);
  EXPECT_EQ(std::count(only->query->begin(), only->query->end(), '&'), 1);
}

TEST_F(SignIn, CallbackBringsCodeAndVerifierOnce) {
  auto [state, challenge] = begin();
  std::string verifier = pending()->verifier;
  // A callback that carries a code is a success even when it also carries an error.
  EXPECT_EQ(handle("velsorinbox://auth?state=" + state + "&code=the-code&error=ignored"), "");
  EXPECT_FALSE(pending());
  EXPECT_EQ(queued(), (std::vector<json>{{{"code", "the-code"}, {"type", "auth"}, {"verifier", verifier}}}));
  // Handling the callback also brings the window forward.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));

  // Used once: the same link again is refused.
  EXPECT_EQ(handle("velsorinbox://auth?state=" + state + "&code=the-code"),
            "ignoring velsorinbox://auth with an unknown state\n");
  EXPECT_TRUE(queued().empty());
}

TEST_F(SignIn, UnknownStatesAreRefusedAndThePendingOneStays) {
  EXPECT_EQ(handle("velsorinbox://auth?state=none&code=c"), "ignoring velsorinbox://auth with an unknown state\n");
  auto [first, c1] = begin();
  auto [second, c2] = begin();
  std::string almost = second;
  // Flips only the last character, so a state one character off is refused, as are a state with a
  // suffix and the first state, which the second begin replaced.
  almost.back() = almost.back() == 'A' ? 'B' : 'A';
  for (const std::string& url : {std::string("velsorinbox://auth?code=c"), "velsorinbox://auth?state=" + first + "&code=c",
                                 "velsorinbox://auth?state=" + almost + "&code=c",
                                 "velsorinbox://auth?state=" + second + "x&code=c"})
    EXPECT_EQ(handle(url), "ignoring velsorinbox://auth with an unknown state\n") << url;
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(window->calls().empty());
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->state, second);

  // A known state with neither code nor error still ends the sign-in, with a generic error event.
  handle("velsorinbox://auth?state=" + second);
  EXPECT_EQ(queued(), (std::vector<json>{{{"error", "Sign-in didn't finish."}, {"type", "auth-error"}}}));
  auto [third, c3] = begin();
  handle("velsorinbox://auth?state=" + third + "&error=access+denied");
  EXPECT_EQ(queued(), (std::vector<json>{{{"error", "access denied"}, {"type", "auth-error"}}}));
}

TEST_F(SignIn, APendingSignInExpires) {
  auto [state, challenge] = begin();
  // One second short of the lifetime the first entry is still live and the second begin replaces
  // it; a full lifetime later even the fresh one has expired, and the failed match clears it.
  fw.fake_clock.advance(auth::SIGN_IN_LIFETIME - std::chrono::seconds(1));
  auto [fresh, c2] = begin();
  fw.fake_clock.advance(auth::SIGN_IN_LIFETIME);
  EXPECT_EQ(handle("velsorinbox://auth?state=" + fresh + "&code=c"), "ignoring velsorinbox://auth with an unknown state\n");
  EXPECT_FALSE(pending());
  EXPECT_TRUE(queued().empty());
}

TEST_F(SignIn, Failures) {
  fw.fake_opener.fail = true;
  auto r = auth::native_auth_begin(app, window, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot open");
  ASSERT_TRUE(pending());  // the browser may still come back
  std::string kept = pending()->state;

  // A page of another origin, or no page at all, refuses a new begin, so the kept state stays and
  // nothing more is opened.
  for (std::string page : {"velsor://app/index.html", ""}) {
    window->view.url = page;
    auto refused = auth::native_auth_begin(app, window, std::nullopt, std::nullopt);
    EXPECT_FALSE(refused);
    EXPECT_EQ(pending()->state, kept);
  }
  EXPECT_FALSE(auth::native_auth_begin(app, nullptr, std::nullopt, std::nullopt));
  EXPECT_EQ(fw.fake_opener.opened.size(), 1u);

  // No random state: the command fails with the reason, and nothing else changes.
  window->view.url = "https://velsor.example/inbox";
  {
    // While FailingRandom is alive, random generation fails with its text.
    fakes::FailingRandom failing;
    auto no_random = auth::native_auth_begin(app, window, std::nullopt, std::nullopt);
    ASSERT_FALSE(no_random);
    EXPECT_EQ(no_random.error(), fakes::FailingRandom::TEXT);
  }
  EXPECT_EQ(pending()->state, kept);
  EXPECT_EQ(fw.fake_opener.opened.size(), 1u);
}

const std::string BARE = "https://velsor.example/inbox";
const std::string WWW = "https://www.velsor.example/inbox";

json auth_event(const std::string& code, const std::string& verifier) {
  return {{"code", code}, {"type", "auth"}, {"verifier", verifier}};
}

TEST_F(SignIn, TheOutcomeWaitsForAPageOfTheOriginThatBegan) {
  // Begun on the www host; by the time the browser comes back the window shows the bare host,
  // whose page is listening.
  window->view.url = WWW;
  auto [state, challenge] = begin();
  std::string verifier = pending()->verifier;
  // Makes the bare page the listening one before the callback arrives.
  EXPECT_EQ(page_ready(BARE), json::array());
  EXPECT_EQ(handle("velsorinbox://auth?state=" + state + "&code=the-code"), "");
  // The www outcome is not sent to the bare page's view.
  EXPECT_TRUE(window->view.take_events().empty());
  EXPECT_EQ(page_ready(BARE), json::array());
  // The link is used up, yet the outcome is kept for the www page, which gets it once.
  EXPECT_EQ(page_ready(WWW), json::array({auth_event("the-code", verifier)}));
  EXPECT_EQ(page_ready(WWW), json::array());
  EXPECT_EQ(page_ready(BARE), json::array());
  EXPECT_TRUE(window->view.take_events().empty());

  // Begun on the page that is listening when the browser comes back: it hears it at once.
  auto [now, c2] = begin();
  std::string now_verifier = pending()->verifier;
  handle("velsorinbox://auth?state=" + now + "&code=c2");
  EXPECT_EQ(window->view.take_events(), std::vector<json>{auth_event("c2", now_verifier)});
  EXPECT_EQ(page_ready(WWW), json::array());
}

TEST_F(SignIn, AFullQueueDoesNotCrowdOutTheOutcome) {
  auto [state, challenge] = begin();
  // Of 25 menu events the queue keeps the first MAX_QUEUED, so index MAX_QUEUED-1 holds id 19, and
  // the sign-in outcome still goes in after them as one extra entry.
  for (int i = 0; i < 25; ++i) bridge::emit(app, {{"type", "menu"}, {"id", std::to_string(i)}});
  EXPECT_EQ(handle("velsorinbox://auth?state=" + state), "");
  auto taken = queued();
  ASSERT_EQ(taken.size(), bridge::MAX_QUEUED + 1);
  EXPECT_EQ(taken[bridge::MAX_QUEUED - 1]["id"], "19");
  EXPECT_EQ(taken.back(), (json{{"error", "Sign-in didn't finish."}, {"type", "auth-error"}}));
}

TEST_F(SignIn, AnOutcomeDroppedPastTheBoundSaysSoWithoutItsSecrets) {
  // Outcomes for the www host while no page of it ever asks.
  window->view.url = WWW;
  // Fills the www origin's share up to MAX_QUEUED_FOR_ONE_ORIGIN; the next outcome is dropped with
  // a line naming the origin and the count, 20, but not the code.
  for (std::size_t i = 0; i < bridge::MAX_QUEUED_FOR_ONE_ORIGIN; ++i) {
    auto [state, challenge] = begin();
    EXPECT_EQ(handle("velsorinbox://auth?state=" + state + "&code=code-" + std::to_string(i)), "");
  }
  auto [state, challenge] = begin();
  EXPECT_EQ(handle("velsorinbox://auth?state=" + state + "&code=code-late"),
            "dropped a page event for https://www.velsor.example: 20 already wait for its page\n");
  // The ones kept still reach their page, oldest first; an event for any page still queues.
  bridge::emit(app, {{"type", "menu"}, {"id", "m"}});
  auto taken = page_ready(WWW);
  ASSERT_EQ(taken.size(), bridge::MAX_QUEUED_FOR_ONE_ORIGIN + 1);
  EXPECT_EQ(taken[0]["code"], "code-0");
  EXPECT_EQ(taken[bridge::MAX_QUEUED_FOR_ONE_ORIGIN - 1]["code"], "code-19");
  EXPECT_EQ(taken.back()["id"], "m");
}

TEST_F(SignIn, ALoadThatEndsWithoutReplacingThePageKeepsAnotherOriginsOutcome) {
  window->view.url = WWW;
  auto [state, challenge] = begin();
  page_ready(BARE);
  // A link to the www host starts a load that turns out a download: the bare page stays.
  bridge::page_load_started(*bridge);
  handle("velsorinbox://auth?state=" + state + "&code=c");
  bridge::emit(app, {{"type", "menu"}, {"id", "m"}});
  bridge::page_load_abandoned(app, *bridge);
  EXPECT_EQ(window->view.take_events(), std::vector<json>{json({{"id", "m"}, {"type", "menu"}})});
  EXPECT_EQ(page_ready(WWW).size(), 1u);
}

TEST_F(SignIn, ComposeLinksOpenTheComposer) {
  handle("mailto:ann?subject=Hi");
  handle("velsorinbox://compose");
  auto events = queued();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], compose({"ann"}, NONE, NONE, "Hi", ""));
  EXPECT_EQ(events[1], compose(NONE, NONE, NONE, "", ""));
  // Each compose link brings the window forward with three calls, so two links make six, and links
  // that give no event add none.
  EXPECT_EQ(window->calls().size(), 6u);
  handle("https://velsor.example/");
  handle("velsorinbox://nothing");
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(window->calls().size(), 6u);
}

}  // namespace

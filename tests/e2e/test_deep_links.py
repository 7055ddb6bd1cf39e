"""Sign-in through the default browser and the links that reach the running application: the
page's native_auth_begin opens the service's start page in the (fake) default browser, and a
second launch with the velsorinbox://auth link it would come back with brings the code and the
verifier to the page; a second launch with a mailto: link, and a mailto: link the application
is started with, open the page's composer."""

import base64
import hashlib
import json
from urllib.parse import parse_qsl, urlsplit

import harness
from harness import AppTest, page

# Reports every native event, those queued before it was ready too; begins a sign-in when the
# service says so.
SIGN_IN_PAGE = page(r"""
<script>
window.addEventListener('velsor:native', function (e) { report('event', e.detail); });
(async function () {
  var queued = await call('native_ready');
  (queued.value || []).forEach(function (e) { report('event', e); });
  await report('ready', {});
  await served('/go-sign-in');
  await report('begun', await call('native_auth_begin', {link: 'inbox/7', hint: 'ann@example.test'}));
})();
</script>
""")


def challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


class DeepLinkTest(AppTest):
    def events(self, kind):
        return [r["data"] for r in self.service.all_reports("event") if r["data"].get("type") == kind]

    def test_sign_in_through_the_browser_and_a_mailto_link(self):
        self.service.page("/", SIGN_IN_PAGE)
        app = self.start()
        self.service.report("ready")

        self.service.page("/go-sign-in", "go")
        self.assertEqual(self.service.report("begun")["data"]["text"], "null")
        start = harness.wait_until(
            lambda: [u for u in harness.browser_log() if "/api/auth/native/start" in u],
            "the browser opening the start page")[0]
        parts = urlsplit(start)
        self.assertEqual("%s://%s" % (parts.scheme, parts.netloc), harness.ORIGIN)
        self.assertEqual(parts.path, "/api/auth/native/start")
        query = parse_qsl(parts.query)
        self.assertEqual([k for k, _ in query], ["state", "challenge", "link", "hint"])
        query = dict(query)
        self.assertEqual(len(query["state"]), 22)
        self.assertEqual(len(query["challenge"]), 43)
        self.assertEqual(query["link"], "inbox/7")
        self.assertEqual(query["hint"], "ann@example.test")

        # A callback with another state changes nothing; the right one brings code and verifier.
        status, _ = harness.launch_again(["velsorinbox://auth?state=forged&code=stolen"])
        self.assertEqual(status, 0)
        status, _ = harness.launch_again(
            ["velsorinbox://auth?code=the-code-42&state=" + query["state"]])
        self.assertEqual(status, 0)
        auth = harness.wait_until(lambda: self.events("auth"), "the auth event")
        self.assertEqual(len(auth), 1, auth)
        self.assertEqual(auth[0]["code"], "the-code-42")
        self.assertEqual(len(auth[0]["verifier"]), 43)
        self.assertEqual(challenge_of(auth[0]["verifier"]), query["challenge"])
        self.assertEqual(sorted(auth[0]), ["code", "type", "verifier"])

        # A mailto: link from a second launch opens the composer.
        status, _ = harness.launch_again(
            ["mailto:bob@example.test?Subject=Lunch%20plans&cc=cid@example.test&body=At+noon"])
        self.assertEqual(status, 0)
        compose = harness.wait_until(lambda: self.events("compose"), "the compose event")
        self.assertEqual(compose, [{"bcc": [], "body": "At noon", "cc": ["cid@example.test"],
                                    "subject": "Lunch plans", "to": ["bob@example.test"],
                                    "type": "compose"}])

        out = app.output()
        self.assertIn("ignoring velsorinbox://auth with an unknown state", out)
        for secret in ("the-code-42", "stolen", query["state"], auth[0]["verifier"]):
            self.assertNotIn(secret, out)
        self.assertTrue(app.alive())

    def test_a_link_the_application_starts_with_waits_for_the_page(self):
        self.service.page("/", SIGN_IN_PAGE)
        app = self.start(args=["velsorinbox://compose?to=ann@example.test,%20bob@example.test"])
        compose = harness.wait_until(lambda: self.events("compose"), "the compose event")
        self.assertEqual(compose[0]["to"], ["ann@example.test", "bob@example.test"])
        self.assertTrue(app.alive())

    def test_the_sign_in_outcome_waits_behind_a_full_queue(self):
        # This page begins a sign-in and asks for its events only when the service says so.
        self.service.page("/", page(r"""
<script>
window.addEventListener('velsor:native', function (e) { report('event', e.detail); });
(async function () {
  await report('begun', await call('native_auth_begin', {}));
  await served('/go-ready');
  var queued = await call('native_ready');
  (queued.value || []).forEach(function (e) { report('event', e); });
  await report('ready', {});
})();
</script>
"""))
        app = self.start()
        self.assertEqual(self.service.report("begun")["data"]["text"], "null")
        start = harness.wait_until(
            lambda: [u for u in harness.browser_log() if "/api/auth/native/start" in u],
            "the browser opening the start page")[0]
        state = dict(parse_qsl(urlsplit(start).query))["state"]

        # More links than the page's queue holds arrive before the page listens, then the
        # browser comes back.
        links = ["mailto:n%d@example.test" % i for i in range(25)]
        self.assertEqual(harness.launch_again(links)[0], 0)
        self.assertEqual(harness.launch_again(
            ["velsorinbox://auth?code=the-code-7&state=" + state])[0], 0)
        self.service.page("/go-ready", "go")
        self.service.report("ready")

        harness.wait_until(lambda: len(self.events("compose")) >= 20 and self.events("auth"),
                           "the queued links and the auth event")
        self.assertEqual(len(self.events("compose")), 20)
        auth = self.events("auth")
        self.assertEqual([a["code"] for a in auth], ["the-code-7"])
        self.assertNotIn("the-code-7", app.output())
        self.assertTrue(app.alive())


if __name__ == "__main__":
    harness.main()

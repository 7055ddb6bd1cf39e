"""Native events while the window moves between pages: an event that comes while the service's
page is leaving for another origin waits for the next page of the service (through its
native_ready) and never reaches the other origin; a load that ends without replacing the page
gives the page that stayed its events; an event sent at once while the page is leaving for
another origin reaches neither page.

The event is a mail banner's click, so the run waits for the mail watch's second pass, as
test_mail does; the waits below are bounds for those passes, not timings."""

import json
import os
import threading

import harness
from fake_notifications import FakeNotifications
from fake_watcher import FakeWatcher
from harness import ORIGIN, OTHER_ORIGIN, SECOND_ORIGIN, AppTest, Response, browser_log, page
from test_mail import FIRST_PASS, NEW, NEXT_PASS, SID, mail_poll

RED = (255, 0, 0)
OPENED = {"account": NEW["account"], "threadId": NEW["threadId"], "type": "open"}
ELSEWHERE = OTHER_ORIGIN + "/elsewhere"  # neither the service nor the start origin

# The start origin, the service's host on another port: it sends the window to the service.
START = page(r"""
<a id="home" href="%s/home">home</a>
<script>window.addEventListener('load', function () { document.getElementById('home').click(); });</script>
""" % ORIGIN)

# Listens, then leaves for the start origin once the service says "go".
HOME = page(r"""
<a id="away" href="%s/away">away</a>
<script>
window.addEventListener('velsor:native', function (e) { report('home-heard', e.detail); });
call('native_ready').then(function (a) { return report('home', a); }).then(function () {
  whenGo(function () { document.getElementById('away').click(); });
});
</script>
""" % SECOND_ORIGIN)

# Another origin: tells what it heard, then goes back to the service.
AWAY = page(r"""
<a id="next" href="%s/next">next</a>
<script>
var heard = [];
window.addEventListener('velsor:native', function (e) { heard.push(e.detail); });
window.addEventListener('load', function () {
  report('away', {heard: heard, ipc: typeof window.__VELSOR_IPC__}).then(function () {
    document.getElementById('next').click();
  });
});
</script>
""" % ORIGIN)

# Takes what was queued, then follows a link whose load the navigation rule turns away.
NEXT = page(r"""
<a id="bounce" href="/bounce">bounce</a>
<script>
window.addEventListener('velsor:native', function (e) { report('next-heard', e.detail); });
call('native_ready').then(function (a) { return report('next', a); }).then(function () {
  document.getElementById('bounce').click();
});
</script>
""")

# Leaves for another origin whose answer is held, keeping what it hears where the service's
# next page can read it (while a load is under way the page can no longer fetch).
LEAVING = page(r"""
<div style="background:#f00;width:320px;height:160px"></div>
<a id="held" href="%s/held">held</a>
<script>
localStorage.heard = '[]';
window.addEventListener('velsor:native', function (e) {
  // Only the lock: turning the setting on tells the page it is unlocked.
  if (!e.detail || e.detail.type !== 'lock' || !e.detail.locked) return;
  localStorage.heard = JSON.stringify(JSON.parse(localStorage.heard).concat([e.detail]));
});
window.addEventListener('load', async function () {
  var on = await call('lock_configure', {enabled: true, minutes: 60});
  await report('leaving', on);
  document.getElementById('held').click();
});
</script>
""" % SECOND_ORIGIN)

# The other origin's page, once let go: back to the service.
HELD = page('<script>location.href = "%s/after";</script>' % ORIGIN)

# Tells what the page that left heard.
AFTER = page("<script>report('after', JSON.parse(localStorage.heard || 'null'));</script>")


class PageEventsTest(AppTest):
    second_port = True

    def setUp(self):
        super().setUp()
        self.banners = FakeNotifications(["actions", "body"])
        self.addCleanup(self.banners.close)
        self.release = threading.Event()
        self.addCleanup(self.release.set)

    def serve(self):
        def away(request):
            # Held until the test lets it go: meanwhile the load is under way.
            self.release.wait(harness.WAIT)
            return Response(AWAY, ctype="text/html; charset=utf-8")

        self.service.page(SECOND_ORIGIN + "/start", START)
        self.service.page("/home", Response(HOME, ctype="text/html; charset=utf-8", headers=[
            ("Set-Cookie", "ardel_sid=%s; Path=/; Secure; HttpOnly; SameSite=Lax" % SID)]))
        self.service.page(SECOND_ORIGIN + "/away", away)
        self.service.page("/next", NEXT)
        self.service.redirect("/bounce", ELSEWHERE)
        self.service.page("/api/native/poll", mail_poll())
        self.service.page("/api/chat/conversations", Response(json.dumps({"conversations": []})))

    def test_an_event_during_a_load_waits_for_the_next_page_of_the_service(self):
        self.serve()
        app = self.start(url=SECOND_ORIGIN + "/start")
        self.assertEqual(self.service.report("home")["data"]["text"], "[]")
        mail = self.banners.wait_for(
            lambda b: [n for n in b.all() if n.title == NEW["from"]], "the mail banner",
            FIRST_PASS + NEXT_PASS)[0]

        # The service's page leaves for another origin, whose answer is held: the banner's
        # click comes while the load is under way.
        self.service.page("/go", "go")
        self.service.received("GET", "/away")
        self.banners.invoke(mail.id, "default")
        self.release.set()

        away = self.service.report("away")
        self.assertEqual(away["origin"], SECOND_ORIGIN)
        self.assertEqual(away["data"], {"heard": [], "ipc": "undefined"})
        nxt = self.service.report("next")
        self.assertEqual(nxt["origin"], ORIGIN)
        self.assertEqual(nxt["data"]["value"], [OPENED])

        # A load that the rule turns away leaves the page in place, and listening.
        harness.wait_until(lambda: ELSEWHERE in browser_log(), "the redirect handed over")
        self.banners.invoke(mail.id, "default")
        self.assertEqual(self.service.report("next-heard")["data"], OPENED)
        self.assertTrue(app.alive())

    def test_an_event_sent_at_once_while_the_page_leaves_for_another_origin_is_not_run(self):
        os.environ["VELSOR_TEST_AUTHENTICATOR"] = "accept"
        self.addCleanup(os.environ.pop, "VELSOR_TEST_AUTHENTICATOR", None)
        watcher = FakeWatcher()
        self.addCleanup(watcher.close)

        def held(request):
            self.release.wait(harness.WAIT)
            return Response(HELD, ctype="text/html; charset=utf-8")

        # The window starts on the second origin, so that the navigation rule lets the
        # service's page go there.
        self.service.page(SECOND_ORIGIN + "/start", START.replace("/home", "/leaving"))
        self.service.page("/leaving", LEAVING)
        self.service.page(SECOND_ORIGIN + "/held", held)
        self.service.page("/after", AFTER)
        app = self.start(url=SECOND_ORIGIN + "/start")
        self.assertTrue(self.service.report("leaving")["data"]["ok"])
        screen = self.screen()
        window = screen.main_window(app)
        harness.wait_until(lambda: screen.count_colour(window, RED) > 1000, "the page drawn")

        # While the other origin's page is on its way, the status-bar item locks the app:
        # the "lock" event goes out at once, and the cover shows.
        self.service.received("GET", "/held")
        item = watcher.item()
        lock = harness.wait_until(lambda: next(
            (i for i, label, on in watcher.menu_entries(item) if label == "Lock Now" and on), None),
            "Lock Now offered")
        watcher.click(item, lock)
        harness.wait_until(lambda: screen.count_colour(window, RED) == 0, "the cover shown")
        self.release.set()

        # The page that was leaving never ran it; the page coming is one no grant covers.
        self.assertEqual(self.service.report("after")["data"], [])
        self.assertTrue(app.alive())

if __name__ == "__main__":
    harness.main()

"""The navigation rule in the real window: other web pages and mail links go to the system's
default application and the window stays; the service's own pages load in it."""

import harness
from harness import HTTP_ORIGIN, ORIGIN, OTHER_ORIGIN, AppTest, browser_log, page, wait_until

OUTSIDE = OTHER_ORIGIN + "/outside"
PLAIN = HTTP_ORIGIN + "/plain"  # the service's own address over plain http
MAIL = "mailto:someone@example.com"
FRAME_MAIL = "mailto:framed@example.com"
CLICKED_FRAME_MAIL = "mailto:clicked-in-frame@example.com"
NEW_WINDOW = OTHER_ORIGIN + "/new-window"
REDIRECTED = OTHER_ORIGIN + "/redirected"

# Clicks every link that must leave the window, each once the one before has reached the
# system (a later click in the same frame would cancel an earlier one), then keeps telling the
# service where it is; when the service says "go", it follows a link to the service's own
# second page. The link to a new window needs a real click: the test makes it.
START = page(r"""
<a id="tel" href="tel:+15550100">tel</a>
<a id="outside" href="%s">outside</a>
<a id="plain" href="%s">plain</a>
<a id="mail" href="%s">mail</a>
<a id="blank" target="_blank" href="%s">new window</a>
<a id="own" href="/second">own page</a>
<script>
window.addEventListener('load', async function () {
  // The tel: link is decided when it is asked for: the command answered after it comes after
  // that decision.
  document.getElementById('tel').click();
  await call('native_ready');
  for (var id of ['outside', 'plain', 'mail']) {
    var a = document.getElementById(id);
    a.click();
    await handedOver(a.href);
  }
  var r = document.getElementById('blank').getBoundingClientRect();
  report('blank-at', {x: r.left + r.width / 2, y: r.top + r.height / 2, h: window.innerHeight});
  whenGo(function () { document.getElementById('own').click(); },
         function () { report('alive', {href: location.href}); });
});
</script>
""" % (OUTSIDE, PLAIN, MAIL, NEW_WINDOW))

SECOND = page(r"""
<a id="away" href="/redirect">redirect</a>
<script>
call('native_ready').then(function (a) {
  // Leaving would cancel the report under way: the link is followed once it is in.
  report('second', {href: location.href, ipc: typeof window.__VELSOR_IPC__, ready: a})
    .then(function () {
      document.getElementById('away').click();
      setInterval(function () { report('alive-second', {href: location.href}); }, 100);
    });
});
</script>
""")

LEFT = page("<script>report('left', {href: location.href})</script>")


class NavigationTest(AppTest):
    def test_links(self):
        self.service.page("/", START)
        self.service.page("/second", SECOND)
        self.service.redirect("/redirect", REDIRECTED)
        self.service.page(OUTSIDE, LEFT)
        self.service.page(REDIRECTED, LEFT)
        self.service.page(PLAIN, LEFT)
        app = self.start()

        at = self.service.report("blank-at")["data"]
        screen = self.screen()
        window = screen.main_window(app)
        screen.click(window, int(at["x"]), int(at["y"]), at["h"])
        wait_until(lambda: NEW_WINDOW in browser_log(), "the new-window link handed over")
        self.assertEqual(sorted(browser_log()), sorted([OUTSIDE, PLAIN, MAIL, NEW_WINDOW]))
        self.assertFalse([u for u in browser_log() if u.startswith("tel:")],
                         "a tel: link was handed over")
        # The page that clicked is still the one in the window after all of that.
        r = self.service.report_after("alive", len(self.service.all_reports("alive")))
        self.assertEqual(r["data"]["href"], ORIGIN + "/")
        self.assertEqual(r["origin"], ORIGIN)
        self.assertTrue(screen.viewable(window))

        # A page of the service's own origin loads in the window and gets the channel.
        self.service.page("/go", "go")
        second = self.service.report("second")["data"]
        self.assertEqual(second["href"], ORIGIN + "/second")
        self.assertEqual(second["ipc"], "object")
        self.assertTrue(second["ready"]["ok"])

        # A redirect from the service to another site is handed over too; the page stays.
        wait_until(lambda: REDIRECTED in browser_log(), "the redirect handed to the system")
        r = self.service.report_after("alive-second", len(self.service.all_reports("alive-second")))
        self.assertEqual(r["data"]["href"], ORIGIN + "/second")
        self.assertFalse(self.service.all_reports("left"), "another site loaded in the window")

    def test_only_a_person_starts_the_mail_client(self):
        # A frame of another site sets its location to a mail link by script: nothing opens.
        # Then a click on the top frame's own mail link: the mail client opens.
        self.service.page(OTHER_ORIGIN + "/framed", page(r"""
<button id="b" style="width:100%%;height:60px">mail</button>
<script>
document.getElementById('b').addEventListener('click', function () {
  report('frame-clicked', {}).then(function () { location.href = '%s'; });
});
report('framed', {}).then(function () { location.href = '%s'; });
</script>""" % (CLICKED_FRAME_MAIL, FRAME_MAIL)))
        self.service.page("/", page(r"""
<a id="mail" href="%s" style="display:block;width:200px;height:40px">write</a>
<iframe id="f" src="%s/framed" style="width:300px;height:100px"></iframe>
<script>
window.addEventListener('load', function () {
  var r = document.getElementById('mail').getBoundingClientRect();
  var f = document.getElementById('f').getBoundingClientRect();
  report('mail-at', {x: r.left + r.width / 2, y: r.top + r.height / 2,
                     fx: f.left + 30, fy: f.top + 30, h: window.innerHeight});
});
</script>""" % (MAIL, OTHER_ORIGIN)))
        app = self.start()
        self.service.report("framed")
        at = self.service.report("mail-at")["data"]
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")
        # A person's click inside the frame of the other site does not open it either.
        screen.click(window, int(at["fx"]), int(at["fy"]), at["h"])
        self.service.report("frame-clicked")
        screen.click(window, int(at["x"]), int(at["y"]), at["h"])
        wait_until(lambda: MAIL in browser_log(), "the clicked mail link handed over")
        self.assertNotIn(FRAME_MAIL, browser_log())
        self.assertNotIn(CLICKED_FRAME_MAIL, browser_log())


if __name__ == "__main__":
    harness.main()

"""A start page of another origin (VELSOR_URL) gets the page script but no command object;
from there the service's own pages still get it."""

import harness
from harness import HTTP_ORIGIN, ORIGIN, OTHER_ORIGIN, AppTest, page

PROBE = page(r"""
<a id="home" href="%s/home">home</a>
<script>
var r = {href: location.href, ipc: typeof window.__VELSOR_IPC__,
         handler: typeof (window.webkit && window.webkit.messageHandlers &&
                          window.webkit.messageHandlers.velsor),
         shell: window.__VELSOR_SHELL__ || null,
         native: document.documentElement.getAttribute('data-native'), answered: false};
document.addEventListener('velsor-ipc:reply', function () { r.answered = true; });
document.dispatchEvent(new CustomEvent('velsor-ipc:call',
    {detail: JSON.stringify({id: 1, cmd: 'lock_status', args: {}})}));
report('probe', r).then(function () {
  if (location.protocol === 'https:') document.getElementById('home').click();
});
</script>
""" % ORIGIN)

HOME = page("<script>call('lock_status').then(function (a) { report('home', a); });</script>")


class OriginsTest(AppTest):
    def probe(self, start):
        self.service.page("/start", PROBE)
        self.service.page("/home", HOME)
        self.start(url=start + "/start")
        return self.service.report("probe")

    def test_other_origin(self):
        got = self.probe(OTHER_ORIGIN)
        r = got["data"]
        self.assertEqual(got["origin"], OTHER_ORIGIN)
        self.assertEqual(r["ipc"], "undefined")
        self.assertEqual(r["handler"], "undefined")
        self.assertFalse(r["answered"])
        self.assertEqual(r["native"], "macos")
        self.assertIsNotNone(r["shell"])
        # A link from there to the service loads in the window, with the channel.
        home = self.service.report("home")
        self.assertEqual(home["origin"], ORIGIN)
        self.assertTrue(home["data"]["ok"], home)

    def test_service_over_http(self):
        got = self.probe(HTTP_ORIGIN)
        r = got["data"]
        self.assertEqual(got["origin"], HTTP_ORIGIN)
        self.assertEqual(r["ipc"], "undefined")
        self.assertEqual(r["handler"], "undefined")
        self.assertFalse(r["answered"])


if __name__ == "__main__":
    harness.main()

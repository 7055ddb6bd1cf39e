"""A start page of another origin (VELSOR_URL) gets the page script but no command object;
from there the service's own pages still get it. The service's host on another port is
another origin too."""

import harness
from harness import HTTP_ORIGIN, ORIGIN, OTHER_ORIGIN, SECOND_ORIGIN, AppTest, page

PROBE = page(r"""
<a id="home" href="%s/home">home</a>
<script>
var r = {href: location.href, ipc: typeof window.__VELSOR_IPC__,
         handler: typeof (window.webkit && window.webkit.messageHandlers &&
                          window.webkit.messageHandlers.velsor),
         shell: window.__VELSOR_SHELL__ || null,
         native: document.documentElement.getAttribute('data-native'), bridge: false,
         reply: null};
// A bridge answers the greeting at once, as it does the command object's.
document.addEventListener('velsor-ipc:ready', function () { r.bridge = true; });
document.dispatchEvent(new CustomEvent('velsor-ipc:hello'));
var replied = new Promise(function (resolve) {
  document.addEventListener('velsor-ipc:reply', function (e) { resolve(e.detail); });
});
document.dispatchEvent(new CustomEvent('velsor-ipc:call',
    {detail: JSON.stringify({id: 1, cmd: 'lock_status', args: {}})}));
// Only a bridge that took the greeting can answer the forged call: then its answer is awaited.
(r.bridge ? replied : Promise.resolve(null)).then(function (reply) {
  r.reply = reply;
  return report('probe', r);
}).then(function () {
  if (location.protocol === 'https:') document.getElementById('home').click();
});
</script>
""" % ORIGIN)

HOME = page("<script>call('lock_status').then(function (a) { report('home', a); });</script>")


class OriginsTest(AppTest):
    second_port = True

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
        self.assertFalse(r["bridge"])
        self.assertIsNone(r["reply"])
        self.assertEqual(r["native"], "macos")
        self.assertIsNotNone(r["shell"])
        # A link from there to the service loads in the window, with the channel.
        home = self.service.report("home")
        self.assertEqual(home["origin"], ORIGIN)
        self.assertTrue(home["data"]["ok"], home)

    def test_service_host_on_another_port(self):
        got = self.probe(SECOND_ORIGIN)
        r = got["data"]
        self.assertEqual(got["origin"], SECOND_ORIGIN)
        self.assertEqual(r["ipc"], "undefined")
        self.assertFalse(r["bridge"])
        self.assertIsNone(r["reply"])
        # Still the page script's, and the service's own page after it has the channel.
        self.assertEqual(r["native"], "macos")
        home = self.service.report("home")
        self.assertEqual(home["origin"], ORIGIN)
        self.assertTrue(home["data"]["ok"], home)

    def test_service_over_http(self):
        got = self.probe(HTTP_ORIGIN)
        r = got["data"]
        self.assertEqual(got["origin"], HTTP_ORIGIN)
        self.assertEqual(r["ipc"], "undefined")
        self.assertEqual(r["handler"], "undefined")
        self.assertFalse(r["bridge"])
        self.assertIsNone(r["reply"])


if __name__ == "__main__":
    harness.main()

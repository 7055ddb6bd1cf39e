"""What the window does not need waits for it: with the window up and its page loaded, the HTTP
library and OpenSSL are not loaded yet; the first request loads them (here the page's check for
updates, sent once the test lets it go)."""

import harness
from harness import AppTest, Response, page, wait_until

START = page("""<script>
addEventListener('load', function () { report('loaded', {}); });
(function go() {
  fetch('/go').then(function (r) {
    if (r.status !== 200) return setTimeout(go, 100);
    call('check_for_updates', {}).then(function (a) { report('checked', a); },
                                      function (e) { report('checked', String(e)); });
  }, function () { setTimeout(go, 100); });
})();
</script>""")


HTTP_LIBRARIES = ("/libcurl.so", "/libssl.so", "/libcrypto.so")


def loaded(pid):
    """Which of the HTTP libraries the process has mapped."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return [name for name in HTTP_LIBRARIES if name in maps]


class StartUpTest(AppTest):
    def test_the_http_library_waits_for_the_first_request(self):
        self.service.page("/", START)
        app = self.start()
        self.service.report("loaded")
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")
        self.assertEqual(loaded(app.proc.pid), [])

        self.service.page("/go", Response(b"{}"))
        self.service.report("checked")
        self.service.received("GET", "/api/desktop-updates/latest.json")
        self.assertEqual(loaded(app.proc.pid), list(HTTP_LIBRARIES))


if __name__ == "__main__":
    harness.main()

"""What the window does not need waits for it: with the window up and its page loaded, the HTTP
library is not loaded yet; the first request loads it (here the page's check for updates, sent
once the test lets it go)."""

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


def http_library_loaded(pid):
    with open("/proc/%d/maps" % pid) as f:
        return any("/libcurl" in line for line in f)


class StartUpTest(AppTest):
    def test_the_http_library_waits_for_the_first_request(self):
        self.service.page("/", START)
        app = self.start()
        self.service.report("loaded")
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")
        self.assertFalse(http_library_loaded(app.proc.pid))

        self.service.page("/go", Response(b"{}"))
        self.service.report("checked")
        self.service.received("GET", "/api/desktop-updates/latest.json")
        self.assertTrue(http_library_loaded(app.proc.pid))


if __name__ == "__main__":
    harness.main()

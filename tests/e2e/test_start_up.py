"""What the window does not need waits for it: with the window up and its page loaded, the HTTP
library and OpenSSL are not loaded yet; the first request loads them (here the page's check for
updates, sent once the test lets it go). Settings files that are FIFOs hold nothing up, and what
a writer that died left in the configuration folder is gone once the window is up."""

import os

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


STATUS = page("""<script>
call('lock_status', {}).then(function (a) { report('status', a); });
</script>""")

CONFIG = os.path.join(os.environ["XDG_CONFIG_HOME"], "example.velsor.inbox")
SETTINGS = ("app-lock.json", "desktop.json", ".window-state.json")


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


HTTP_LIBRARIES = ("/libcurl.so", "/libssl.so", "/libcrypto.so")


def loaded(pid):
    """Which of the HTTP libraries the process has mapped."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return [name for name in HTTP_LIBRARIES if name in maps]


def thread_names(pid):
    """The system's name of every thread of the process, the main thread's first."""
    names = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid), key=lambda t: int(t) != pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().rstrip("\n"))
        except FileNotFoundError:  # a short-lived thread that has ended
            pass
    return names


class StartUpTest(AppTest):
    def test_the_http_library_waits_for_the_first_request(self):
        self.service.page("/", START)
        app = self.start()
        self.service.report("loaded")
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")
        self.assertEqual(loaded(app.proc.pid), [])

        # The process goes by the executable's name (ps, pgrep, a system monitor); the
        # threads keep their own.
        with open("/proc/%d/comm" % app.proc.pid) as f:
            self.assertEqual(f.read(), "velsor-inbox\n")
        names = thread_names(app.proc.pid)
        self.assertEqual(names[0], "velsor-inbox")
        self.assertIn("notifications", names)
        self.assertNotIn("main", names)

        self.service.page("/go", Response(b"{}"))
        self.service.report("checked")
        self.service.received("GET", "/api/desktop-updates/latest.json")
        self.assertEqual(loaded(app.proc.pid), list(HTTP_LIBRARIES))

    def test_settings_files_that_are_fifos_hold_up_nothing(self):
        os.makedirs(CONFIG, exist_ok=True)
        for name in SETTINGS:
            path = os.path.join(CONFIG, name)
            remove(path)
            os.mkfifo(path)
            # By then a file, or still the FIFO (the geometry is saved over it).
            self.addCleanup(remove, path)
        # Left by a writer that ended before its rename.
        leftover = os.path.join(CONFIG, "app-lock.json.tmp-999999-0")
        with open(leftover, "w") as f:
            f.write('{"enabled":false}')
        self.addCleanup(remove, leftover)

        self.service.page("/", STATUS)
        app = self.start()
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")
        # The lock stays on, as for any file that is there and cannot be used.
        status = self.service.report("status")["data"]
        self.assertTrue(status["ok"], status)
        self.assertTrue(status["value"]["locked"], status)
        self.assertIn("app-lock.json cannot be used (it is not a regular file); "
                      "the app lock stays on\n", app.output())
        self.assertFalse(os.path.exists(leftover))


if __name__ == "__main__":
    harness.main()

"""The window's web process ends (killed as the out-of-memory killer or a crash ends it): the
window says so on stderr and loads the page again, and what came while there was no page (a
hand-over, the hot key) reaches the new page; a locked window stays covered over it; a process
that keeps ending gives our own page, whose "Try again" loads the service again."""

import os
import signal
import subprocess
import threading

import harness
from harness import AppTest, compose_email, page, wait_until

LOCK_FILE = os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), "example.velsor.inbox",
                         "app-lock.json")
BLUE = (0x3B, 0x82, 0xF6)  # our own page's "Try again" button
RED = (255, 0, 0)

# Reports its native_ready answer and every event; each load of it is one "ready" report.
LISTENER = page(r"""
<div style="background:#f00;width:320px;height:160px"></div>
<script>
window.addEventListener('velsor:native', function (e) { report('event', e.detail); });
call('native_ready').then(async function (a) {
  report('ready', {answer: a.value, lock: (await call('lock_status')).value});
});
</script>
""")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def web_processes(app):
    """The application's web content processes (not its network process)."""
    found = []
    for pid in descendants(app.proc.pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0]
        except OSError:
            continue
        if os.path.basename(argv0) == b"WebKitWebProcess":
            found.append(pid)
    return found


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True, timeout=harness.WAIT)


class WebProcessTest(AppTest):
    def setUp(self):
        super().setUp()
        if os.path.exists(LOCK_FILE):
            os.remove(LOCK_FILE)

    def the_web_process(self, app, other_than=()):
        """The window's one web process, once there is one that is not among `other_than`."""
        def one():
            pids = web_processes(app)
            return pids[0] if len(pids) == 1 and pids[0] not in other_than else None
        return wait_until(one, "the window's one web process")

    def test_the_page_comes_back_and_gets_what_came_while_it_was_gone(self):
        self.the_page_comes_back(reload_fails=False)

    def test_what_came_waits_when_the_service_cannot_be_reached_at_once(self):
        # The load again fails (our own page, which tries again by itself): nothing is sent
        # into the page that died.
        self.the_page_comes_back(reload_fails=True)

    def the_page_comes_back(self, reload_fails):
        # The page's second load is held until the hand-over and the hot key have been made.
        release, reachable = threading.Event(), threading.Event()
        loads = []

        def listener(request):
            loads.append(request)
            if len(loads) == 2:
                release.wait(harness.WAIT)
            if len(loads) >= 2 and reload_fails and not reachable.is_set():
                raise ConnectionAbortedError("no answer")  # the connection just ends
            return LISTENER
        self.addCleanup(release.set)
        self.service.page("/", listener)
        app = self.start()
        screen = self.screen()
        window = screen.main_window(app)
        self.assertEqual(self.service.report("ready")["data"]["answer"], [])
        first = self.the_web_process(app)

        os.kill(first, signal.SIGKILL)
        wait_until(lambda: len(loads) >= 2, "the page asked for again")
        wait_until(lambda: "web process ended (crashed); loading the page again" in app.output(),
                   "the line on stderr")
        compose_email([], "written while the page was gone")
        xdotool("key", "ctrl+alt+super+n")
        release.set()
        if reload_fails:
            wait_until(lambda: screen.count_colour(window, BLUE) > 100, "our own page")
            reachable.set()

        ready = self.service.report_after("ready", 1)["data"]
        self.assertNotIn(first, web_processes(app))

        # Both reach the new page: in native_ready's answer, or as events if they came later.
        def heard():
            events = ready["answer"] + [r["data"] for r in self.service.all_reports("event")]
            compose = [e for e in events if e["type"] == "compose"]
            menu = [e for e in events if e["type"] == "menu"]
            return (compose, menu) if compose and menu else None
        compose, menu = wait_until(heard, "the hand-over and the hot key in the new page")
        self.assertEqual([e["body"] for e in compose], ["written while the page was gone"])
        self.assertEqual(menu, [{"id": "compose", "type": "menu"}])
        if not reload_fails:
            self.assertEqual(len(loads), 2)

    def test_a_locked_window_stays_covered_over_the_new_page(self):
        os.makedirs(os.path.dirname(LOCK_FILE), exist_ok=True)
        with open(LOCK_FILE, "w") as f:
            f.write('{"enabled": true, "minutes": 60}\n')
        self.service.page("/", LISTENER)
        app = self.start()
        self.assertTrue(self.service.report("ready")["data"]["lock"]["locked"])
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")

        os.kill(self.the_web_process(app), signal.SIGKILL)
        # The new page learns the lock as a fresh load does, and nothing of it shows.
        self.assertTrue(self.service.report_after("ready", 1)["data"]["lock"]["locked"])
        for _ in range(5):
            screen.round_trip(window)
            self.assertEqual(screen.count_colour(window, RED), 0, "the page shows through the lock")

    def test_a_process_that_keeps_ending_gives_our_page_and_try_again(self):
        self.service.page("/", LISTENER)
        app = self.start()
        self.service.report("ready")
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")

        # Three ends within a minute give our own page. On a machine so slow that three ends
        # are spread wider, it takes more; never the page loaded again for ever.
        given_up = "; 3 ends within 60 s, showing the offline page"
        killed = []
        while given_up not in app.output():
            self.assertLess(len(killed), 9, "the page loaded again after every end")
            pid = self.the_web_process(app, killed)
            loads = len(self.service.all_reports("ready"))
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
            wait_until(lambda: given_up in app.output()
                       or len(self.service.all_reports("ready")) > loads,
                       "the page loaded again or our own page")
        self.assertGreaterEqual(len(killed), 3)
        self.assertEqual(app.output().count("loading the page again"), len(killed) - 1)
        wait_until(lambda: screen.count_colour(window, BLUE) > 100, "our own page")

        # "Try again" loads the service again.
        loads = len(self.service.all_reports("ready"))
        screen.focus(window)
        screen.keys("Tab", "Return")
        self.service.report_after("ready", loads)
        wait_until(lambda: screen.count_colour(window, BLUE) == 0, "our page replaced")


if __name__ == "__main__":
    harness.main()

"""What the window shows while the app is locked, read from its pixels: the lock cover and
nothing of the page, whatever the page draws (a modal dialog, a popover) and whichever page
the window has gone to (one that no grant covers, reached through the history)."""

import os

import harness
from harness import ORIGIN, OTHER_ORIGIN, AppTest, page, wait_until

LOCK_FILE = os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), "example.velsor.inbox",
                         "app-lock.json")
RED = (255, 0, 0)
# A red block big enough that any part of it showing is seen.
SENTINEL = '<div style="background:#f00;color:#f00;width:320px;height:160px">SENTINEL</div>'

# A page of another origin: the window starts here (VELSOR_URL) and comes back through the
# history while locked. No grant covers it: it has no channel and no overlay of ours.
OUTSIDE = page(SENTINEL + r"""
<script>
window.addEventListener('pageshow', function () {
  report('outside', {visits: Number(sessionStorage.visits = (Number(sessionStorage.visits) || 0) + 1)})
    .then(function () {
      if (sessionStorage.visits === '1') location.href = '%s/';
    });
});
</script>
""" % ORIGIN)

SERVICE = page(r"""
<dialog id="d">%s</dialog>
<div id="p" popover="manual" style="inset:auto;top:10px;left:10px">%s</div>
<script>
window.addEventListener('load', async function () {
  var on = await call('lock_configure', {enabled: true, minutes: 60});
  document.getElementById('d').showModal();
  document.getElementById('p').showPopover();
  await report('shown', {on: on});
  await served('/go-lock');
  var locked = await call('lock_now');
  await report('locked', {locked: locked});
  await served('/go-back');
  history.back();
});
</script>
""" % (SENTINEL, SENTINEL))


class LockCoverTest(AppTest):
    def test_nothing_of_the_page_shows_while_locked(self):
        if os.path.exists(LOCK_FILE):
            os.remove(LOCK_FILE)
        os.environ["VELSOR_TEST_AUTHENTICATOR"] = "accept"
        self.addCleanup(os.environ.pop, "VELSOR_TEST_AUTHENTICATOR", None)
        self.service.page(OTHER_ORIGIN + "/outside", OUTSIDE)
        self.service.page("/", SERVICE)
        app = self.start(OTHER_ORIGIN + "/outside")
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")

        r = self.service.report("shown")["data"]
        self.assertTrue(r["on"]["ok"], r)
        # Unlocked, the sentinel in the dialog and the popover is there to be seen.
        wait_until(lambda: screen.count_colour(window, RED) > 1000, "the sentinel drawn")

        self.service.page("/go-lock", "go")
        self.assertTrue(self.service.report("locked")["data"]["locked"]["ok"])
        wait_until(lambda: screen.count_colour(window, RED) == 0, "the sentinel covered")

        # Back to the page of the other origin, still locked: it is covered too.
        self.service.page("/go-back", "go")
        wait_until(lambda: len(self.service.all_reports("outside")) >= 2, "the page shown again")
        for _ in range(5):
            self.assertEqual(screen.count_colour(window, RED), 0, "the page shows through the lock")


if __name__ == "__main__":
    harness.main()

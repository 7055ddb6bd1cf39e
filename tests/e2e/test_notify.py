"""Banners from the page while the notification server owns its name but never answers: the
page's other commands are not held up behind them, and the banners still go to the server,
in order, one line on the error stream for each that it never took."""

import json

import harness
from fake_notifications import FakeNotifications
from harness import AppTest, Response, page

# Neither notify is awaited before lock_status: the commands of a page are handled in the order
# they came, so a notify that waited for the server would hold lock_status behind it.
STALLED_PAGE = page(r"""
<script>
(async function () {
  var first = call('notify', {title: 'First', body: 'one'});
  var second = call('notify', {title: 'Second'});
  // Measured only once the server holds a call of ours unanswered.
  while (await (await fetch('/held')).json() === 0)
    await new Promise(function (r) { setTimeout(r, 50); });
  var start = performance.now();
  var status = await call('lock_status');
  var ms = performance.now() - start;
  await report('stalled', {ms: ms, status: status, first: await first, second: await second});
})();
</script>
""")


class StalledServerTest(AppTest):
    def test_banners_to_a_server_that_never_answers_hold_up_no_command(self):
        banners = FakeNotifications(answers=False)
        self.addCleanup(banners.close)
        self.service.page("/held", lambda request: Response(json.dumps(len(banners.held_methods()))))
        self.service.page("/", STALLED_PAGE)
        app = self.start()

        r = self.service.report("stalled")["data"]
        self.assertTrue(r["status"]["ok"], r)
        self.assertLess(r["ms"], 1000, r)
        self.assertEqual(r["first"]["text"], "null")
        self.assertEqual(r["second"]["text"], "null")

        # Each call runs into its time-out; the capabilities are asked once, not per banner.
        sent = banners.wait_for(lambda b: len(b.all()) == 2 and b.all(), "both banners")
        self.assertEqual([n.title for n in sent], ["First", "Second"])
        self.assertEqual(banners.held_methods(), ["GetCapabilities", "Notify", "Notify"])
        harness.wait_until(lambda: app.output().count("notification failed: ") >= 2,
                           "a line for each banner lost")
        self.assertEqual(app.output().count("notification failed: "), 2, app.output())
        self.assertTrue(app.alive())


if __name__ == "__main__":
    harness.main()

"""The app lock in the real application, with the test authenticator: switched on by the page,
engaged by the idle thread after a minute without activity, the overlay that keeps real keys
from the page, unlocking through the overlay's button, and a restart that starts locked."""

import os

import harness
from harness import AppTest, page

LOCK_FILE = os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), "example.velsor.inbox",
                         "app-lock.json")
# One minute of idle time, then up to one tick of the idle thread, then the usual margin.
IDLE_BOUND = 60 + 10 + harness.WAIT

LOCKED = {"locked": True, "type": "lock"}
UNLOCKED = {"locked": False, "type": "lock"}

# What the page's own listeners see of the lock and of the keys.
WATCH = r"""
<script>
var events = [];
var keys = [];
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
async function until(test) { while (!test()) await sleep(50); }
function overlay() {
  return {host: !!document.getElementById('velsor-lock'),
          marked: document.documentElement.hasAttribute('data-velsor-locked'),
          inert: !!(document.body && document.body.inert)};
}
window.addEventListener('velsor:native', function (e) { events.push(e.detail); });
['keydown', 'keypress', 'keyup'].forEach(function (type) {
  [window, document].forEach(function (target) {
    [true, false].forEach(function (capture) {
      target.addEventListener(type, function (e) {
        keys.push({type: type, key: e.key, capture: capture,
                   locked: document.documentElement.hasAttribute('data-velsor-locked')});
      }, capture);
    });
  });
});
</script>
"""

IDLE_PAGE = page(WATCH + r"""
<script>
(async function () {
  // The window has the keyboard before the lock engages: no focus change follows the lock,
  // so the page script's prompt on coming to the front stays out of the sequence.
  await until(function () { return document.hasFocus(); });
  var now = await call('lock_now');
  var configured = await call('lock_configure', {enabled: true, minutes: 1});
  await report('configured', {now: now, configured: configured});
  await until(function () { return events.some(function (e) { return e.locked === true; }); });
  await report('locked', {events: events.slice(), overlay: overlay()});
  await until(function () {
    return !overlay().host && events[events.length - 1].locked === false;
  });
  await report('unlocked', {events: events.slice(), overlay: overlay(),
                            status: await call('lock_status')});
  await until(function () {
    return keys.some(function (k) { return k.key === 'z' && k.type === 'keyup'; });
  });
  await report('keys', {keys: keys, events: events});
})();
</script>
""")

RESTART_PAGE = page(WATCH + r"""
<script>
// Runs while the document is still being parsed: before the page script asks lock_status.
var early = {shell: window.__VELSOR_SHELL__ || null, overlay: overlay()};
(async function () {
  var status = await call('lock_status');
  var unlock = await call('lock_unlock');
  await until(function () { return document.readyState !== 'loading'; });
  await report('restart', {early: early, status: status, unlock: unlock, overlay: overlay(),
                           events: events});
})();
</script>
""")


def status_text(enabled, minutes, locked):
    return ('{"available":true,"biometrics":false,"enabled":%s,"minutes":%d,'
            '"choices":[1,2,5,15,30,60],"locked":%s}'
            % ("true" if enabled else "false", minutes, "true" if locked else "false"))


class LockTest(AppTest):
    def use_authenticator(self, choice):
        os.environ["VELSOR_TEST_AUTHENTICATOR"] = choice
        self.addCleanup(os.environ.pop, "VELSOR_TEST_AUTHENTICATOR", None)

    def test_idle_lock_unlock_and_restart(self):
        if os.path.exists(LOCK_FILE):
            os.remove(LOCK_FILE)

        # Switching the lock on asks the owner, whom the test authenticator confirms.
        self.use_authenticator("accept")
        self.service.page("/", IDLE_PAGE)
        app = self.start()
        screen = self.screen()
        window = screen.main_window(app)
        harness.wait_until(lambda: screen.viewable(window), "the window shown")
        screen.focus(window)

        r = self.service.report("configured")["data"]
        self.assertEqual(r["now"], {"ok": True, "type": "object", "value": None, "text": "null"})
        self.assertTrue(r["configured"]["ok"], r)
        self.assertEqual(r["configured"]["text"], status_text(True, 1, False))
        with open(LOCK_FILE, "rb") as f:
            self.assertEqual(f.read(), b'{\n  "enabled": true,\n  "minutes": 1\n}\n')

        # No activity from here on: the idle thread engages the lock.
        r = self.service.report("locked", timeout=IDLE_BOUND)["data"]
        self.assertIn(LOCKED, r["events"])
        self.assertEqual(r["overlay"], {"host": True, "marked": True, "inert": True})

        # Real keys while locked; the overlay's button has the focus, and Return presses it.
        screen.keys("e", "x", "Escape", "Return")
        r = self.service.report("unlocked")["data"]
        self.assertEqual(r["overlay"], {"host": False, "marked": False, "inert": False})
        self.assertEqual(r["status"]["text"], status_text(True, 1, False))

        # Keys reach the page again once unlocked.
        screen.keys("z")
        r = self.service.report("keys")["data"]
        # The configuration's own announcement, the idle lock and the unlock; the lock_now made
        # while the lock was off sent nothing.
        self.assertEqual(r["events"], [UNLOCKED, LOCKED, UNLOCKED])
        # The release of Return may be handled after the unlock has already come back.
        stray = [k for k in r["keys"] if k["key"] != "z" and not (
            k["key"] == "Enter" and k["type"] == "keyup" and not k["locked"])]
        self.assertEqual(stray, [], "keys reached the page while locked")
        self.assertEqual({(k["type"], k["capture"]) for k in r["keys"] if k["key"] == "z"},
                         {(t, c) for t in ("keydown", "keypress", "keyup") for c in (True, False)})
        app.stop()

        # Started again with the lock on: locked from the first line of the page. The owner
        # refuses here, so the prompt on coming to the front cannot unlock behind the test's back.
        self.use_authenticator("cancel")
        self.service.page("/", RESTART_PAGE)
        self.start()
        r = self.service.report("restart")["data"]
        self.assertEqual(r["early"]["shell"], {"os": "macos", "version": "1.0.9",
                                               "customTitlebar": False, "locked": True})
        self.assertTrue(r["early"]["overlay"]["host"], r)
        self.assertTrue(r["early"]["overlay"]["marked"], r)
        self.assertEqual(r["status"]["text"], status_text(True, 1, True))
        self.assertEqual(r["unlock"], {"ok": True, "type": "boolean", "value": False,
                                       "text": "false"})
        self.assertEqual(r["overlay"], {"host": True, "marked": True, "inert": True})
        self.assertEqual(r["events"], [])


if __name__ == "__main__":
    harness.main()

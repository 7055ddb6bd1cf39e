"""The command channel on the service's own page: the shell line, the command object, answers,
errors and refusals, and the page script's Notification replacement."""

import hashlib
import json
import os
import random
import subprocess
import threading
import time

import harness
from harness import AppTest, page

LOCK_STATUS = ('{"available":%s,"biometrics":%s,"enabled":false,"minutes":5,'
               '"choices":[1,2,5,15,30,60],"locked":false}')

CHANNEL_PAGE = page(r"""
<script>
(async function () {
  var r = {};
  r.shell = window.__VELSOR_SHELL__ || null;
  r.native = document.documentElement.getAttribute('data-native');
  var ipc = window.__VELSOR_IPC__;
  r.ipc = typeof ipc;
  r.frozen = !!ipc && Object.isFrozen(ipc);
  try { window.__VELSOR_IPC__ = {invoke: function () { return Promise.resolve('fake'); }}; } catch (e) {}
  r.replaced = window.__VELSOR_IPC__ !== ipc;
  r.lock = await call('lock_status');
  r.unknown = await call('no_such_command');
  r.unknownCase = await call('Lock_status');
  r.trailingBlank = await call('lock_status ');
  r.ready1 = await call('native_ready');
  r.ready2 = await call('native_ready');
  r.winClose = await call('win_close');
  r.winMinimize = await call('win_minimize');
  r.badArgs = await call('lock_status', 'not an object');
  r.invalid = await call('set_unread', {count: 'four'});
  r.missing = await call('lock_configure', {enabled: false});
  var calls = [];
  for (var i = 0; i < 20; i++) calls.push(call('win_is_maximized'));
  r.many = (await Promise.all(calls)).map(function (a) { return a.ok ? a.text : a.error; });
  r.permission = window.Notification ? Notification.permission : null;
  await report('channel', r);
})();
</script>
""")


class ChannelTest(AppTest):
    def test_service_page(self):
        self.service.page("/", CHANNEL_PAGE)
        self.start()
        r = self.service.report("channel")["data"]

        self.assertEqual(r["shell"], {"os": "macos", "version": "1.0.9", "customTitlebar": False,
                                      "locked": False})
        self.assertEqual(r["native"], "macos")
        self.assertEqual(r["ipc"], "object")
        self.assertTrue(r["frozen"])
        self.assertFalse(r["replaced"], "the command object can be replaced by the page")

        lock = r["lock"]
        self.assertTrue(lock["ok"], lock)
        self.assertEqual(lock["type"], "object")
        self.assertIn(lock["text"], [LOCK_STATUS % (a, b) for a in ("true", "false")
                                     for b in ("true", "false")])

        for key in ("unknown", "unknownCase", "trailingBlank"):
            self.assertFalse(r[key]["ok"], key)
            self.assertEqual(r[key]["type"], "string", key)
            self.assertTrue(r[key]["error"], key)

        self.assertEqual(r["ready1"]["text"], "[]")
        self.assertEqual(r["ready2"]["text"], "[]")

        # Granted to no page on this platform either.
        for key in ("winClose", "winMinimize"):
            self.assertEqual(r[key], {"ok": False, "type": "string",
                                      "error": "command %s not allowed on this page" %
                                      {"winClose": "win_close", "winMinimize": "win_minimize"}[key]})
        self.assertEqual(r["invalid"]["type"], "string")
        self.assertIn('"count"', r["invalid"]["error"])
        self.assertIn("set_unread", r["invalid"]["error"])
        self.assertEqual(r["missing"]["type"], "string")
        self.assertIn('"minutes"', r["missing"]["error"])
        self.assertFalse(r["badArgs"]["ok"])
        self.assertEqual(r["badArgs"]["type"], "string")

        self.assertEqual(len(r["many"]), 20)
        self.assertEqual(set(r["many"]), {"command win_is_maximized not allowed on this page"})

        self.assertEqual(r["permission"], "granted")


# Started locked: the unlock command answers true and the page hears the native "lock" event.
EVENTS_PAGE = page(r"""
<script>
var events = [];
window.addEventListener('velsor:native', function (e) { events.push(e.detail); });
(async function () {
  var before = await call('lock_status');
  var unlock = await call('lock_unlock');
  for (var i = 0; i < 600 && !events.length; i++) await new Promise(function (r) { setTimeout(r, 50); });
  await report('events', {before: before, unlock: unlock, events: events});
})();
</script>
""")


class EventsTest(AppTest):
    def test_native_event_reaches_the_page(self):
        folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "example.velsor.inbox")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "app-lock.json"), "w") as f:
            f.write('{\n  "enabled": true,\n  "minutes": 5\n}\n')
        self.service.page("/", EVENTS_PAGE)
        os.environ["VELSOR_TEST_AUTHENTICATOR"] = "accept"
        self.addCleanup(os.environ.pop, "VELSOR_TEST_AUTHENTICATOR")
        self.start()
        r = self.service.report("events")["data"]
        self.assertTrue(r["before"]["ok"], r)
        self.assertTrue(r["before"]["value"]["locked"], r)
        self.assertEqual(r["unlock"], {"ok": True, "type": "boolean", "value": True, "text": "true"})
        self.assertIn({"locked": False, "type": "lock"}, r["events"])


# The native side answers a bytes answer over this many bytes in slices of this size.
SLICE = 256 * 1024

# Fetches every offered file at once (several sliced answers under way together) and says what
# each gave: its type, size and SHA-256. The answers are read from the command object itself,
# since call()'s JSON text of a large array would cost far more than the fetch.
FETCHER = page(r"""
<script>
async function sha256(bytes) {
  var d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
}
async function fetchOne(f) {
  try {
    var v = await window.__VELSOR_IPC__.invoke('service_file', {id: f.id});
    if (!(v instanceof Uint8Array)) return {name: f.name, type: typeof v};
    return {name: f.name, type: 'bytes', size: v.length, sha256: await sha256(v)};
  } catch (e) {
    return {name: f.name, error: String(e)};
  }
}
function take(event) {
  if (event.type !== 'compose') return;
  Promise.all(event.files.map(fetchOne)).then(function (got) { report('files', got); });
}
window.addEventListener('velsor:native', function (e) { take(e.detail); });
call('native_ready').then(function (a) {
  (a.ok ? a.value : []).forEach(take);
  report('ready', {});
});
</script>
""")


def hand_over(paths):
    """ComposeEmail on the application's bus name, as another program hands files over."""
    subprocess.run(
        ["gdbus", "call", "--session", "--dest", "example.velsor.inbox",
         "--object-path", "/example/velsor/inbox",
         "--method", "example.velsor.inbox.Services.ComposeEmail",
         json.dumps(["file://" + p for p in paths]), ""],
        check=True, capture_output=True, timeout=harness.WAIT)


def random_file(name, size, seed):
    """A file of `size` random bytes in the test folder: its path and its SHA-256."""
    data = random.Random(seed).randbytes(size)
    path = os.path.join(harness.TMP, name)
    with open(path, "wb") as f:
        f.write(data)
    return path, hashlib.sha256(data).hexdigest()


# Asks for every offered file once the test says go, and then, before its script can take any
# answer, stays busy in a request that the service holds as long as the test likes.
BUSY_FETCHER = page(r"""
<script>
async function sha256(bytes) {
  var d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
}
var offered = [];
function take(event) { if (event.type === 'compose') offered = offered.concat(event.files); }
window.addEventListener('velsor:native', function (e) { take(e.detail); });
call('native_ready').then(function (a) {
  (a.ok ? a.value : []).forEach(take);
  report('ready', {});
  whenGo(function () {
    var asked = offered.map(function (f) {
      return window.__VELSOR_IPC__.invoke('service_file', {id: f.id}).then(async function (v) {
        return {name: f.name, size: v.length, sha256: await sha256(v)};
      }, function (e) { return {name: f.name, error: String(e)}; });
    });
    // Requests that the service holds a while each (within what one may take), one after
    // the other, the script never giving the page back in between.
    for (var answer = ''; answer !== 'done';) {
      var busy = new XMLHttpRequest();
      busy.open('GET', '/busy', false);
      try { busy.send(); answer = busy.responseText; } catch (e) { answer = ''; }
    }
    Promise.all(asked).then(function (got) { report('files', got); });
  });
});
</script>
""")


class BusyPageTest(AppTest):
    def test_big_answers_wait_for_a_page_whose_script_is_busy(self):
        """Two files of 24 MiB asked for just before the page's script stays busy for longer
        than any held answer used to wait unpulled: both arrive exactly."""
        # Long enough to outlast the 30 s after which unpulled answers used to go. No answer
        # is checked against it: it only keeps the page from pulling.
        busy_for = 40
        released = threading.Event()

        def busy(request):
            return harness.Response(b"done" if released.wait(5) else b"wait", ctype="text/plain")

        self.addCleanup(released.set)
        self.service.page("/", BUSY_FETCHER)
        self.service.page("/go", "wait")
        self.service.page("/busy", busy)
        self.start()
        self.service.report("ready")
        want = {}
        # One hand-over each: together they pass what one hand-over takes.
        for i in range(2):
            path, sha = random_file("big-%d.bin" % i, 24 * 1024 * 1024, 40 + i)
            want[os.path.basename(path)] = {"name": os.path.basename(path),
                                            "size": 24 * 1024 * 1024, "sha256": sha}
            hand_over([path])
        time.sleep(1)  # the compose events reach the page
        self.service.page("/go", "go")
        self.service.received("GET", "/busy")
        time.sleep(busy_for)
        released.set()
        got = self.service.report("files", timeout=120)["data"]
        self.assertEqual({g["name"]: g for g in got}, want)


# Asks for every offered file at once when HAND_OVERS have been offered, and goes to the
# service's next page as soon as the first answer is whole: the others are still being read,
# held or pulled when the next page commits.
LEAVING_FETCHER = page(r"""
<script>
async function sha256(bytes) {
  var d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
}
var offered = [];
function askAll() {
  Promise.race(offered.map(function (f) {
    return window.__VELSOR_IPC__.invoke('service_file', {id: f.id}).then(function (v) {
      return {name: f.name, bytes: v};
    });
  })).then(async function (got) {
    await report('first', {name: got.name, size: got.bytes.length, sha256: await sha256(got.bytes)});
    location.href = '/next';
  }, function (e) { report('first', {error: String(e)}); });
}
function take(event) {
  if (event.type !== 'compose') return;
  offered = offered.concat(event.files);
  if (offered.length === HAND_OVERS) askAll();
}
window.addEventListener('velsor:native', function (e) { take(e.detail); });
call('native_ready').then(function (a) {
  (a.ok ? a.value : []).forEach(take);
  report('leaving-ready', {});
});
</script>
""")


class PageChangeTest(AppTest):
    def test_answers_of_a_page_that_went_give_their_room_back(self):
        """A page leaves while its big answers are read, held and pulled: what was read ahead
        for it is given back, so the next page's file of the same size is read and arrives
        exactly instead of waiting for room that never comes back."""
        size = 24 * 1024 * 1024  # one hand-over's limit: two fill the read-ahead room
        hand_overs = 8
        self.service.page("/", LEAVING_FETCHER.replace("HAND_OVERS", str(hand_overs)))
        # A page left in the same web process goes on pulling what it asked for after the next
        # one commits, and would take the answers held for it whole. Under an opener policy of
        # its own the next page gets a process of its own, and the page that went pulls no more.
        self.service.page("/next", harness.Response(
            FETCHER.encode(), ctype="text/html; charset=utf-8",
            headers=[("Cross-Origin-Opener-Policy", "same-origin")]))
        self.start()
        self.service.report("leaving-ready")
        path, sha = random_file("big.bin", size, 50)
        for _ in range(hand_overs):
            hand_over([path])
        whole = {"name": "big.bin", "size": size, "sha256": sha}
        # The page went once its first answer was whole, the other seven still to come.
        self.assertEqual(self.service.report("first")["data"], whole)
        self.service.report("ready")
        hand_over([path])
        got = self.service.report("files")["data"]
        self.assertEqual(got, [dict(whole, type="bytes")])


class BytesAnswerTest(AppTest):
    def test_files_of_every_size_arrive_exactly(self):
        self.service.page("/", FETCHER)
        self.start()
        self.service.report("ready")
        # Around the slice's edges, and several slices with a short last one. Not a repeating
        # pattern: a slice out of place must change the checksum.
        sizes = {"empty.bin": 0, "small.txt": 5, "one-slice.bin": SLICE,
                 "one-more.bin": SLICE + 1, "several.bin": 3 * SLICE + 7}
        want, paths = {}, []
        for seed, (name, size) in enumerate(sizes.items()):
            path, sha = random_file(name, size, 33 + seed)
            want[name] = {"name": name, "type": "bytes", "size": size, "sha256": sha}
            paths.append(path)
        hand_over(paths)
        got = self.service.report("files")["data"]
        self.assertEqual({g["name"]: g for g in got}, want)


if __name__ == "__main__":
    harness.main()

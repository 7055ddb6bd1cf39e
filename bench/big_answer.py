#!/usr/bin/env python3
"""How long the main thread goes without answering while the page fetches one big handed-over
file, and the peak memory of that fetch, measured from outside with the real binary.

It runs the test build (its service origin is the fake service that this script serves),
through the end-to-end runner, which gives it a temporary HOME, a private session bus and a
virtual display:

    tests/e2e/run.sh build-test/velsor-inbox bench/big_answer.py

The probe is a D-Bus call that the main loop answers (org.gtk.Actions.List on the
application's object path), made again 20 ms after each answer from a thread of this script:
the longest wait for one answer is the main thread's longest turn, give or take the bus's own
few milliseconds. ComposeEmail hands over one file of 24 MiB (the most a hand-over takes); on
/go the page fetches it with service_file and reports its size and SHA-256, which are
checked against the file. BENCH_BIG_FILES sets how many such files are fetched one after the
other (1 by default, each its own hand-over), each measured alone; BENCH_BIG_BYTES sets the
size. Each fetch prints whether its longest wait stays under the goal of 100 ms.

Memory: the UI process's peak resident set (VmHWM) is reset before each fetch (clear_refs 5)
and read after it; printed with the resident set before, so that the difference is what the
fetch took at its peak. The same for the web process, whose peak the page's own copy drives.

Many answers at once: BENCH_MANY_FILES files (160 by default) are handed over, 20 to a
hand-over, and the page fetches them all at once, so that their answers reach the main thread
together; once for each size of BENCH_MANY_BYTES (by default 1,200,000 bytes, sliced, and
230,000, one reply each). Each round prints the main thread's longest wait against the goal
of 50 ms, and whether every file arrived exactly.

A busy page: one file of BENCH_BUSY_BYTES (24 MiB) is handed over BENCH_BUSY_FETCHES times
(100), one hand-over each; the page asks for all of them at once and then keeps its script busy
for BENCH_BUSY_SECONDS (40) before it takes any answer. Prints the UI process's resident set
before and its peak (VmHWM, reset before the go) against the idle size plus what may be read
ahead of the page, and how many of the files arrived exactly.
"""
import hashlib
import os
import random
import subprocess
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import harness  # noqa: E402
from harness import page  # noqa: E402

SIZE = int(os.environ.get("BENCH_BIG_BYTES", "25165824"))  # 24 MiB: the most a hand-over takes
FILES = int(os.environ.get("BENCH_BIG_FILES", "1"))
GOAL = 0.100  # s: the longest turn of the main thread that leaves the window responsive
MANY = int(os.environ.get("BENCH_MANY_FILES", "160"))
MANY_SIZES = [int(n) for n in os.environ.get("BENCH_MANY_BYTES", "1200000,230000").split(",") if n]
MANY_GOAL = 0.050  # s: however many answers are under way
HAND_OVER_FILES = 20  # the most files one hand-over takes
BUSY_FETCHES = int(os.environ.get("BENCH_BUSY_FETCHES", "100"))
BUSY_BYTES = int(os.environ.get("BENCH_BUSY_BYTES", "25165824"))
BUSY_SECONDS = float(os.environ.get("BENCH_BUSY_SECONDS", "40"))
READ_AHEAD = 2 * 25165824  # what the application may read ahead of the page
BUS_NAME = "example.velsor.inbox"
OBJECT = "/example/velsor/inbox"

READER = page(r"""
<script>
var offered = [];
window.addEventListener('velsor:native', function (e) {
  if (e.detail.type === 'compose') offered = offered.concat(e.detail.files);
});
async function sha256(bytes) {
  var d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
}
call('native_ready').then(function (a) {
  (a.ok ? a.value : []).forEach(function (e) { if (e.type === 'compose') offered = offered.concat(e.files); });
  report('ready', {});
  var round = 0;
  function next() {
    whenGo(async function () {
      var f = offered[round];
      if (!f) { report('fetched-' + (round + 1), {error: 'no file offered', offered: offered.length}); return; }
      var start = performance.now();
      report('asked', {id: f.id});
      // Not through call(): its JSON text of the answer would cost the page far more than the
      // fetch itself.
      var out;
      try {
        var v = await window.__VELSOR_IPC__.invoke('service_file', {id: f.id});
        var ms = performance.now() - start;
        out = {type: v instanceof Uint8Array ? 'bytes' : typeof v, size: v.length,
               sha256: await sha256(v), ms: ms};
      } catch (e) {
        out = {error: String(e), ms: performance.now() - start};
      }
      round++;
      report('fetched-' + round, out);
      next();
    });
  }
  next();
});
</script>
""")


# Fetches, on each go, every file offered since the last one, all at once; reports whether
# each came exactly as its hand-over said (size; the test checks the SHA-256).
MANY_READER = page(r"""
<script>
var offered = [];
window.addEventListener('velsor:native', function (e) {
  if (e.detail.type === 'compose') offered = offered.concat(e.detail.files);
});
async function sha256(bytes) {
  var d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
}
call('native_ready').then(function (a) {
  (a.ok ? a.value : []).forEach(function (e) { if (e.type === 'compose') offered = offered.concat(e.files); });
  report('ready', {});
  var round = 0, done = 0;
  function next() {
    whenGo(async function () {
      var files = offered.slice(done);
      // A go seen again before the service took it back: no round of its own.
      if (!files.length) { next(); return; }
      done = offered.length;
      var start = performance.now();
      var got = await Promise.all(files.map(function (f) {
        return window.__VELSOR_IPC__.invoke('service_file', {id: f.id}).then(function (v) {
          return {name: f.name, size: v.length, bytes: v};
        }, function (e) { return {name: f.name, error: String(e)}; });
      }));
      var ms = performance.now() - start;
      for (var g of got) {
        if (g.bytes) { g.sha256 = await sha256(g.bytes); delete g.bytes; }
      }
      round++;
      report('many-' + round, {files: got, ms: ms});
      next();
    });
  }
  next();
});
</script>
""")


# Asks, on go, for every file offered, all at once, and stays busy before it takes any answer:
# requests that the service holds a while each, the script never giving the page back in
# between, until the service says done. Each file is checked as it comes and let go.
BUSY_READER = page(r"""
<script>
var offered = [];
window.addEventListener('velsor:native', function (e) {
  if (e.detail.type === 'compose') offered = offered.concat(e.detail.files);
});
async function sha256(bytes) {
  var d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
}
call('native_ready').then(function (a) {
  (a.ok ? a.value : []).forEach(function (e) { if (e.type === 'compose') offered = offered.concat(e.files); });
  report('ready', {offered: offered.length});
  whenGo(function () {
    var start = performance.now();
    var asked = offered.map(function (f) {
      return window.__VELSOR_IPC__.invoke('service_file', {id: f.id}).then(async function (v) {
        return {size: v.length, sha256: await sha256(v)};
      }, function (e) { return {error: String(e)}; });
    });
    for (var answer = ''; answer !== 'done';) {
      var busy = new XMLHttpRequest();
      busy.open('GET', '/busy', false);
      try { busy.send(); answer = busy.responseText; } catch (e) { answer = ''; }
    }
    var pulled = performance.now();
    Promise.all(asked).then(function (got) {
      report('busy-files', {files: got, asked: offered.length, ms: performance.now() - pulled,
                            busy_ms: pulled - start});
    });
  });
});
</script>
""")


def hand_over(paths):
    subprocess.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path", OBJECT,
                    "--method", "example.velsor.inbox.Services.ComposeEmail",
                    str(["file://" + p for p in paths]), ""],
                   check=True, capture_output=True, timeout=harness.WAIT)


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    return -1


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def web_process(pid):
    """The web process that the UI process started (WebKit may start it through a helper)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as c:
                if not c.read().startswith("WebKitWebProces"):
                    continue
            p = int(entry)
            while p > 1:
                with open("/proc/%d/stat" % p) as f:
                    p = int(f.read().rsplit(")", 1)[1].split()[1])
                if p == pid:
                    return int(entry)
        except (OSError, ValueError):
            pass
    return None


class Probe:
    """Asks the main loop every 20 ms; keeps the longest wait for an answer."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.longest = 0.0
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            start = time.monotonic()
            try:
                self.bus.call_sync(BUS_NAME, OBJECT, "org.gtk.Actions", "List", None, None,
                                   Gio.DBusCallFlags.NONE, 60000, None)
                answered = True
            except GLib.Error:
                answered = False  # not on the bus yet
            waited = time.monotonic() - start
            if answered:
                with self.lock:
                    self.longest = max(self.longest, waited)
            self.stopped.wait(0.020)

    def take(self):
        with self.lock:
            longest, self.longest = self.longest, 0.0
        return longest

    def stop(self):
        self.stopped.set()
        self.thread.join(harness.WAIT)


class BigAnswer(harness.AppTest):
    def test_big_file_to_the_page(self):
        # Not a repeating pattern: a slice out of place must change the checksum.
        data = random.Random(7).randbytes(SIZE)
        want = hashlib.sha256(data).hexdigest()
        paths = []
        for i in range(FILES):
            path = os.path.join(harness.TMP, "big-%d.pdf" % i)
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        self.service.page("/", READER)
        self.service.page("/go", "wait")
        app = self.start()
        self.service.report("ready")
        # One hand-over each: together they would pass the hand-over's limit.
        for path in paths:
            hand_over([path])
        time.sleep(1)  # the compose event reaches the page
        web = web_process(app.proc.pid)
        probe = Probe()
        try:
            time.sleep(1)
            print("idle: longest main-thread wait %.1f ms" % (probe.take() * 1000))
            for i in range(FILES):
                rss = status(app.proc.pid, "VmRSS")
                reset_peak(app.proc.pid)
                web_rss = status(web, "VmRSS") if web else -1
                if web:
                    reset_peak(web)
                probe.take()
                self.service.page("/go", "go")
                try:
                    r = self.service.report("fetched-%d" % (i + 1), timeout=120)["data"]
                except AssertionError:
                    print("the page said: %r" % {k: v for k, v in self.service.reports.items()})
                    raise
                self.service.page("/go", "wait")
                time.sleep(0.5)  # what the main thread still does after the page has it
                longest = probe.take()
                hwm = status(app.proc.pid, "VmHWM")
                web_hwm = status(web, "VmHWM") if web else -1
                ok = r.get("size") == SIZE and r.get("sha256") == want and r.get("type") == "bytes"
                print("fetch %d: %s, %.0f ms in the page; longest main-thread wait %.1f ms (%s); "
                      "UI process %d MiB before, peak %d MiB (+%d MiB); web process %d MiB "
                      "before, peak %d MiB (+%d MiB)"
                      % (i + 1, "exact bytes" if ok else "WRONG ANSWER %r" % r, r.get("ms", -1),
                         longest * 1000, "under the goal of 100 ms" if longest < GOAL
                         else "MISSES the goal of 100 ms", rss // 1024, hwm // 1024, (hwm - rss) // 1024,
                         web_rss // 1024, web_hwm // 1024, (web_hwm - web_rss) // 1024))
                self.assertTrue(ok, r)
        finally:
            probe.stop()


class ManyAnswers(harness.AppTest):
    def test_many_files_to_the_page_at_once(self):
        self.service.page("/", MANY_READER)
        self.service.page("/go", "wait")
        self.start()
        self.service.report("ready")
        probe = Probe()
        try:
            for round_, size in enumerate(MANY_SIZES, 1):
                want = {}
                paths = []
                for i in range(MANY):
                    data = random.Random("%d-%d" % (size, i)).randbytes(size)
                    path = os.path.join(harness.TMP, "many-%d-%d.pdf" % (size, i))
                    with open(path, "wb") as f:
                        f.write(data)
                    want[os.path.basename(path)] = hashlib.sha256(data).hexdigest()
                    paths.append(path)
                for at in range(0, MANY, HAND_OVER_FILES):
                    hand_over(paths[at:at + HAND_OVER_FILES])
                time.sleep(1)  # the compose events reach the page
                probe.take()
                self.service.page("/go", "go")
                r = self.service.report("many-%d" % round_, timeout=300)["data"]
                self.service.page("/go", "wait")
                time.sleep(0.5)  # what the main thread still does after the page has them
                longest = probe.take()
                got = {g["name"]: g.get("sha256") for g in r["files"]}
                exact = got == want
                print("%d files of %d bytes at once: %s, %.0f ms in the page; longest "
                      "main-thread wait %.1f ms (%s)"
                      % (MANY, size, "all exact" if exact else "WRONG ANSWERS %r" %
                         [g for g in r["files"] if got.get(g["name"]) != want.get(g["name"])][:3],
                         r["ms"], longest * 1000, "under the goal of 50 ms" if longest < MANY_GOAL
                         else "MISSES the goal of 50 ms"))
                self.assertTrue(exact)
        finally:
            probe.stop()


class BusyPage(harness.AppTest):
    def test_many_big_fetches_while_the_page_is_busy(self):
        data = random.Random(11).randbytes(BUSY_BYTES)
        want = hashlib.sha256(data).hexdigest()
        path = os.path.join(harness.TMP, "busy.pdf")
        with open(path, "wb") as f:
            f.write(data)
        del data
        released = threading.Event()

        def busy(request):
            return harness.Response(b"done" if released.wait(5) else b"wait", ctype="text/plain")

        self.addCleanup(released.set)
        self.service.page("/", BUSY_READER)
        self.service.page("/go", "wait")
        self.service.page("/busy", busy)
        app = self.start()
        self.service.report("ready")
        for _ in range(BUSY_FETCHES):
            hand_over([path])
        time.sleep(1)  # the compose events reach the page
        time.sleep(2)  # the UI process settles after the hand-overs
        rss = status(app.proc.pid, "VmRSS")
        reset_peak(app.proc.pid)
        self.service.page("/go", "go")
        self.service.received("GET", "/busy")
        time.sleep(BUSY_SECONDS)
        busy_peak = status(app.proc.pid, "VmHWM")
        released.set()
        r = self.service.report("busy-files", timeout=900)["data"]
        hwm = status(app.proc.pid, "VmHWM")
        exact = sum(1 for g in r["files"] if g.get("size") == BUSY_BYTES and g.get("sha256") == want)
        errors = sorted({g["error"] for g in r["files"] if "error" in g})
        bound = rss + READ_AHEAD // 1024
        print("%d fetches of %d bytes, the page busy %.0f s: %d of %d exact (errors: %r), pulled "
              "in %.0f ms; UI process %d MiB before, peak %d MiB while busy, %d MiB in all "
              "(+%d MiB; idle plus the read-ahead: %d MiB, %s)"
              % (BUSY_FETCHES, BUSY_BYTES, r["busy_ms"] / 1000, exact, r["asked"], errors, r["ms"],
                 rss // 1024, busy_peak // 1024, hwm // 1024, (hwm - rss) // 1024, bound // 1024,
                 "within it" if hwm <= bound + 64 * 1024 else "PAST it"))
        self.assertEqual(exact, BUSY_FETCHES)


if __name__ == "__main__":
    harness.main()

#!/usr/bin/env python3
"""How long the page's lock_configure and lock_unlock take to be answered while 300 reads of
offered files hang, measured from outside with the real binary.

The share is a FUSE file system served by this script: it answers metadata (every name under
its root is a regular file of 1000 bytes) but never answers an open, as a share that went
away after its files were offered would. That needs root and /dev/fuse (the script says so
and stops without them). Run it through the end-to-end runner, which gives it a temporary
HOME, a private session bus and a virtual display:

    tests/e2e/run.sh build-test/velsor-inbox bench/hung_reads.py

After the page is ready, 15 ComposeEmail calls (gdbus, one at a time) each hand over 20 files
on the share; their metadata answers, so they are taken and the page hears of 300 files. The
page asks service_file for each at once, and each of those waits on an open that never ends.
Then the page calls lock_configure (off, 5 minutes: the lock is off already, so nothing is
asked of the user) and lock_unlock, one after the other, and says how long each answer took,
giving up at 30 s. Printed: the hand-overs taken and refused, the service_file calls
answered within a second and those answered later (the fetches that waited behind the hung
reads), their texts, how many opens reached the share, the application's threads before and
during, and the two times.

A second case, the slow share: the same server, but it answers opens and gives each read its
bytes at 400 KiB/s (a share that is slow but moving). One hand-over offers four 5 MiB photos
and 16 files of 100 KiB, and the page fetches all 20 at once. Printed: how many arrived and
how many were refused (with their texts), and when the last of each arrived.
"""
import ctypes
import errno
import json
import os
import select
import stat
import struct
import subprocess
import tempfile
import threading
import time

import harness
from harness import page

HAND_OVERS = 15
FILES_EACH = 20  # the most one hand-over attaches
FILES = HAND_OVERS * FILES_EACH
FILE_SIZE = 1000
GIVE_UP_MS = 30000
# How long the reads are given to reach the share and the other fetches to be answered: a pool
# that runs fewer threads than there are reads keeps the rest queued, and they never arrive;
# the fetches waiting behind hung reads are refused once those have been silent for 10 s.
SETTLE = 20

READER = page(r"""
<script>
var offered = 0, asked = 0, answers = [], times = [];
function take(event) {
  if (event.type !== 'compose') return;
  offered += event.files.length;
  report('offered', {files: offered, notes: event.notes});
  event.files.forEach(function (f) {
    asked++;
    var start = performance.now();
    call('service_file', {id: f.id}).then(function (r) {
      answers.push(r.ok ? 'bytes: ' + r.value.length : r.error);
      times.push(performance.now() - start);
      report('answered', {count: answers.length});
    });
  });
}
function timed(name, args) {
  var start = performance.now();
  var answered = call(name, args).then(function (a) {
    return {answer: a, ms: performance.now() - start};
  });
  var late = new Promise(function (r) {
    setTimeout(function () { r({answer: null, ms: performance.now() - start}); }, %d);
  });
  return Promise.race([answered, late]);
}
window.addEventListener('velsor:native', function (e) { take(e.detail); });
call('native_ready').then(function (a) {
  (a.ok ? a.value : []).forEach(take);
  report('ready', {});
  whenGo(async function () {
    var seen = {asked: asked, answered: answers.slice(), ms: times.slice()};
    var configure = await timed('lock_configure', {enabled: false, minutes: 5});
    var unlock = await timed('lock_unlock');
    report('lock', {seen: seen, configure: configure, unlock: unlock});
  });
});
</script>
""" % GIVE_UP_MS)


class StalledShare:
    """A FUSE mount that answers lookups and attributes but never an open or a read."""

    # The protocol as /usr/include/linux/fuse.h lays it out (7.38); every struct is packed to
    # 64 bits there, so these formats need no padding of their own.
    MAJOR, MINOR = 7, 38
    IN_HEADER = struct.Struct("<IIQQIIIHH")  # len, opcode, unique, nodeid, uid, gid, pid, ...
    OUT_HEADER = struct.Struct("<IiQ")       # len, error, unique
    ATTR = struct.Struct("<QQQQQQIIIIIIIIII")  # fuse_attr
    INIT_IN = struct.Struct("<IIII")         # major, minor, max_readahead, flags
    INIT_OUT = struct.Struct("<IIIIHHIIHHI28x")
    ENTRY_OUT = struct.Struct("<QQQQII")     # nodeid, generation, entry/attr valid (s, ns)
    ATTR_OUT = struct.Struct("<QII")         # attr valid (s, ns), dummy
    STATFS_OUT = struct.Struct("<QQQQQIIII24x")
    LOOKUP, FORGET, GETATTR, OPEN, READ, STATFS, INIT, BATCH_FORGET = 1, 2, 3, 14, 15, 17, 26, 42
    ROOT = 1
    # The kernel keeps names and attributes this long, so a stat and the open after it need
    # no second lookup.
    VALID_S = 60
    # Big enough for any request the kernel sends with the limits this server asks for.
    BUFFER = 1 << 20

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velsor-stalled-share-")
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        self.libc = ctypes.CDLL(None, use_errno=True)
        options = "fd=%d,rootmode=40000,user_id=0,group_id=0" % self.fd
        MS_NOSUID, MS_NODEV = 2, 4
        if self.libc.mount(b"velsor-stalled", self.dir.encode(), b"fuse",
                           MS_NOSUID | MS_NODEV, options.encode()) != 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            os.rmdir(self.dir)
            raise OSError(err, "mount of the stalled share: " + os.strerror(err))
        self.nodes = {}  # name -> node id, one per name for the life of the mount
        self.opens = 0   # opens (and reads) held without an answer
        self.lock = threading.Lock()
        self.since = int(time.time())
        # The device is read only once it is mounted (before, it reports an error at once);
        # the pipe tells the reader to stop, as a closed descriptor would not wake its read.
        self.stop_r, self.stop_w = os.pipe()
        self.reader = threading.Thread(target=self.serve, daemon=True)
        self.reader.start()

    def held(self):
        with self.lock:
            return self.opens

    def attr(self, node):
        if node == self.ROOT:
            mode, size, nlink = stat.S_IFDIR | 0o755, 0, 2
        else:
            mode, size, nlink = stat.S_IFREG | 0o644, FILE_SIZE, 1
        t = self.since
        return self.ATTR.pack(node, size, (size + 511) // 512, t, t, t, 0, 0, 0, mode, nlink,
                              0, 0, 0, 4096, 0)

    def reply(self, unique, payload=b"", error=0):
        data = self.OUT_HEADER.pack(self.OUT_HEADER.size + len(payload), -error, unique) + payload
        try:
            os.write(self.fd, data)
        except OSError as e:
            # The request was interrupted while we answered it: nobody waits for the answer.
            if e.errno != errno.ENOENT:
                raise

    def serve(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        poller.register(self.stop_r, select.POLLIN)
        while True:
            if any(fd == self.stop_r for fd, _ in poller.poll()):
                return
            try:
                data = os.read(self.fd, self.BUFFER)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # ENODEV: the connection ended
            self.answer(data)

    def answer(self, data):
        length, opcode, unique, node = self.IN_HEADER.unpack_from(data)[:4]
        body = data[self.IN_HEADER.size:length]
        if opcode == self.INIT:
            major, minor, readahead, _ = self.INIT_IN.unpack_from(body)
            if major != self.MAJOR:
                return self.reply(unique, error=errno.EPROTO)
            # No optional features: one page per write, the kernel's own defaults otherwise.
            self.reply(unique, self.INIT_OUT.pack(self.MAJOR, self.MINOR, readahead, 0, 0, 0,
                                                  4096, 1, 0, 0, 0))
        elif opcode == self.LOOKUP:
            if node != self.ROOT:
                return self.reply(unique, error=errno.ENOENT)
            name = body.split(b"\0", 1)[0]
            with self.lock:
                found = self.nodes.setdefault(name, len(self.nodes) + self.ROOT + 1)
            self.reply(unique, self.ENTRY_OUT.pack(found, 0, self.VALID_S, self.VALID_S, 0, 0)
                       + self.attr(found))
        elif opcode == self.GETATTR:
            with self.lock:
                known = node == self.ROOT or node in self.nodes.values()
            if not known:
                return self.reply(unique, error=errno.ENOENT)
            self.reply(unique, self.ATTR_OUT.pack(self.VALID_S, 0, 0) + self.attr(node))
        elif opcode == self.STATFS:
            self.reply(unique, self.STATFS_OUT.pack(0, 0, 0, 0, 0, 4096, 255, 4096, 0))
        elif opcode in (self.FORGET, self.BATCH_FORGET):
            pass  # the kernel expects no answer
        elif opcode in (self.OPEN, self.READ):
            with self.lock:
                self.opens += 1  # and no answer, ever: the share went away
        else:
            self.reply(unique, error=errno.ENOSYS)

    def close(self):
        # Detached first, so nothing new can wait on it; then the reader stops and the device
        # is closed, which ends the connection: every open still waiting fails at once.
        MNT_DETACH = 2
        self.libc.umount2(self.dir.encode(), MNT_DETACH)
        os.write(self.stop_w, b"x")
        self.reader.join(harness.WAIT)
        os.close(self.fd)
        os.close(self.stop_r)
        os.close(self.stop_w)
        os.rmdir(self.dir)


class SlowShare(StalledShare):
    """The same mount, but every open is answered and every read gets its bytes at RATE per
    second, each read on a thread of its own, as a slow share that keeps moving would."""

    RATE = 400 * 1024
    READ_IN = struct.Struct("<QQII")  # fh, offset, size, read flags
    OPEN_OUT = struct.Struct("<QII")  # fh, open flags, padding
    RELEASE, FLUSH = 18, 25

    def attr(self, node):
        if node == self.ROOT:
            return StalledShare.attr(self, node)
        with self.lock:
            name = next((n for n, i in self.nodes.items() if i == node), b"")
        size = SLOW_BIG if name.startswith(b"photo") else SLOW_SMALL
        t = self.since
        return self.ATTR.pack(node, size, (size + 511) // 512, t, t, t, 0, 0, 0,
                              stat.S_IFREG | 0o644, 1, 0, 0, 0, 4096, 0)

    def answer(self, data):
        length, opcode, unique, node = self.IN_HEADER.unpack_from(data)[:4]
        body = data[self.IN_HEADER.size:length]
        if opcode == self.OPEN:
            self.reply(unique, self.OPEN_OUT.pack(node, 0, 0))
        elif opcode in (self.RELEASE, self.FLUSH):
            self.reply(unique)
        elif opcode == self.READ:
            _, offset, size, _ = self.READ_IN.unpack_from(body)
            with self.lock:
                name = next((n for n, i in self.nodes.items() if i == node), b"")
            total = SLOW_BIG if name.startswith(b"photo") else SLOW_SMALL
            n = max(0, min(size, total - offset))

            def later():
                time.sleep(n / self.RATE)
                self.reply(unique, bytes(n))
            threading.Thread(target=later, daemon=True).start()
        else:
            StalledShare.answer(self, data)


SLOW_BIG = 5 * 1024 * 1024
SLOW_SMALL = 100 * 1024

FETCHER = page(r"""
<script>
var results = [];
function take(event) {
  if (event.type !== 'compose' || !event.files.length) return;
  var start = performance.now();
  event.files.forEach(function (f) {
    call('service_file', {id: f.id}).then(function (r) {
      results.push({name: f.name, ok: r.ok, size: r.ok ? r.value.length : 0,
                    error: r.ok ? null : r.error, s: (performance.now() - start) / 1000});
      if (results.length === event.files.length) report('fetched', {results: results});
    });
  });
}
window.addEventListener('velsor:native', function (e) { take(e.detail); });
call('native_ready').then(function (a) {
  (a.ok ? a.value : []).forEach(take);
  report('ready', {});
});
</script>
""")


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def compose(files):
    return subprocess.run(
        ["gdbus", "call", "--session", "--dest", "example.velsor.inbox",
         "--object-path", "/example/velsor/inbox",
         "--method", "example.velsor.inbox.Services.ComposeEmail", json.dumps(files), ""],
        capture_output=True, text=True, timeout=harness.WAIT)


def answer_line(name, result):
    if result["answer"] is None:
        return "%s: no answer after %.0f ms" % (name, result["ms"])
    a = result["answer"]
    return "%s: %s after %.1f ms" % (name, a.get("text") if a.get("ok") else "error " +
                                     repr(a.get("error")), result["ms"])


class HungReads(harness.AppTest):
    def test_lock_commands_with_hung_reads(self):
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            print("needs root and /dev/fuse for the stalled share; nothing measured")
            return
        share = StalledShare()
        try:
            self.service.page("/", READER)
            self.service.page("/go", "wait")
            app = self.start()
            self.service.report("ready")
            before = threads(app.proc.pid)

            def offered():
                return max([r["data"]["files"] for r in self.service.all_reports("offered")],
                           default=0)

            # One at a time; a refused one (too many still in hand) is tried again once the
            # page has heard of those taken before it.
            taken, refused, reasons, attempt = 0, 0, set(), 0
            while taken < HAND_OVERS and attempt < 4 * HAND_OVERS:
                attempt += 1
                r = compose(["file://%s/report-%d-%d.pdf" % (share.dir, attempt, j)
                             for j in range(FILES_EACH)])
                if r.returncode == 0:
                    taken += 1
                    continue
                refused += 1
                reasons.add(r.stderr.strip())
                harness.wait_until(lambda: offered() >= taken * FILES_EACH,
                                   "the page to hear of the hand-overs taken")
            files = taken * FILES_EACH
            harness.wait_until(lambda: offered() >= files, "the page to hear of every file")

            def arrived():
                answered = max([r["data"]["count"] for r in self.service.all_reports("answered")],
                               default=0)
                return share.held() + answered >= files
            try:
                harness.wait_until(arrived, "every read at the share", timeout=SETTLE)
            except AssertionError:
                pass  # said below: how many reached it
            reached = share.held()
            during = threads(app.proc.pid)

            self.service.page("/go", "go")
            result = self.service.report("lock", timeout=2 * GIVE_UP_MS / 1000 + 30)["data"]
            notes = [n for r in self.service.all_reports("offered") for n in r["data"]["notes"]]
            seen = result["seen"]
            print("hand-overs: %d taken, %d refused" % (taken, refused))
            for reason in sorted(reasons):
                print("refusal: " + reason)
            print("files offered: %d, notes: %d" % (offered(), len(notes)))
            for note in sorted(set(notes)):
                print("note: " + note)
            soon = [ms for ms in seen["ms"] if ms < 1000]
            later = [ms for ms in seen["ms"] if ms >= 1000]
            print("service_file: %d asked, %d answered within 1 s (the last after %.0f ms), "
                  "%d later%s, %d opens held at the share"
                  % (seen["asked"], len(soon), max(soon, default=0), len(later),
                     " (after %.1f to %.1f s)" % (min(later) / 1000, max(later) / 1000)
                     if later else "", reached))
            for text in sorted(set(seen["answered"])):
                print("answer: %s (%d)" % (text, seen["answered"].count(text)))
            print("threads: %d before the hand-overs, %d with the reads hung" % (before, during))
            print(answer_line("lock_configure", result["configure"]))
            print(answer_line("lock_unlock", result["unlock"]))
        finally:
            share.close()


class SlowReads(harness.AppTest):
    def test_fetches_from_a_slow_share(self):
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            print("needs root and /dev/fuse for the slow share; nothing measured")
            return
        share = SlowShare()
        try:
            self.service.page("/", FETCHER)
            self.start()
            self.service.report("ready")
            names = ["photo-%d.jpg" % i for i in range(4)] + ["note-%d.txt" % i for i in range(16)]
            r = compose(["file://%s/%s" % (share.dir, n) for n in names])
            self.assertEqual(r.returncode, 0, r.stderr)
            results = self.service.report("fetched", timeout=180)["data"]["results"]
            arrived = [x for x in results if x["ok"]]
            refused = [x for x in results if not x["ok"]]
            exact = [x for x in arrived
                     if x["size"] == (SLOW_BIG if x["name"].startswith("photo") else SLOW_SMALL)]
            print("slow share: %d fetched, %d arrived (%d exact), %d refused"
                  % (len(results), len(arrived), len(exact), len(refused)))
            for kind in ("photo", "note"):
                got = [x["s"] for x in arrived if x["name"].startswith(kind)]
                if got:
                    print("%s: %d arrived, the last after %.1f s" % (kind, len(got), max(got)))
            for text in sorted(set(x["error"] for x in refused)):
                times = [x["s"] for x in refused if x["error"] == text]
                print("refused (%d, after %.1f to %.1f s): %s"
                      % (len(times), min(times), max(times), text))
        finally:
            share.close()


if __name__ == "__main__":
    harness.main()

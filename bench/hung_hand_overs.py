#!/usr/bin/env python3
"""How long the page's lock_unlock takes to be answered while 300 hand-overs name files on a
share that never answers, measured from outside with the real binary.

The share is a FUSE file system that this script mounts and never serves: it reads nothing
from /dev/fuse, so every look at a path under it waits until the script lets go of the
connection. That needs root and /dev/fuse (the script says so and stops without them). Run it
through the end-to-end runner, which gives it a temporary HOME, a private session bus and a
virtual display:

    tests/e2e/run.sh build-test/velsor-inbox bench/hung_hand_overs.py

After the page is ready, 300 ComposeEmail calls (gdbus, one at a time) each name one file on
the share; then the page calls lock_unlock (the lock is off, so the answer is "true" at once
whenever a thread takes the command) and says how long the answer took, giving up at 30 s.
Printed: how many calls were taken and refused, the refusal's text, the application's threads
and the time lock_unlock took.
"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time

import harness
from harness import page

CALLS = 300
GIVE_UP_MS = 30000

UNLOCKER = page(r"""
<script>
call('native_ready').then(function () {
  report('ready', {});
  whenGo(function () {
    var start = performance.now();
    var answered = call('lock_unlock').then(function (a) {
      return {answer: a, ms: performance.now() - start};
    });
    var late = new Promise(function (r) {
      setTimeout(function () { r({answer: null, ms: performance.now() - start}); }, %d);
    });
    Promise.race([answered, late]).then(function (r) { report('unlock', r); });
  });
});
</script>
""" % GIVE_UP_MS)


class HungShare:
    """A FUSE mount whose requests are never read: every look under it waits."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velsor-hung-share-")
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        libc = ctypes.CDLL(None, use_errno=True)
        options = "fd=%d,rootmode=40000,user_id=0,group_id=0" % self.fd
        MS_NOSUID, MS_NODEV = 2, 4
        if libc.mount(b"velsor-hung", self.dir.encode(), b"fuse", MS_NOSUID | MS_NODEV,
                      options.encode()) != 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            os.rmdir(self.dir)
            raise OSError(err, "mount of the hung share: " + os.strerror(err))
        self.libc = libc

    def close(self):
        # Detached first, so nothing new can wait on it; closing the device ends the
        # connection, and every look still waiting fails at once.
        MNT_DETACH = 2
        self.libc.umount2(self.dir.encode(), MNT_DETACH)
        os.close(self.fd)
        os.rmdir(self.dir)


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


class HungHandOvers(harness.AppTest):
    def test_lock_unlock_with_hung_hand_overs(self):
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            print("needs root and /dev/fuse for the hung share; nothing measured")
            return
        share = HungShare()
        try:
            self.service.page("/", UNLOCKER)
            self.service.page("/go", "wait")
            app = self.start()
            self.service.report("ready")
            before = threads(app.proc.pid)
            taken, refused, reasons = 0, 0, set()
            for i in range(CALLS):
                r = subprocess.run(
                    ["gdbus", "call", "--session", "--dest", "example.velsor.inbox",
                     "--object-path", "/example/velsor/inbox",
                     "--method", "example.velsor.inbox.Services.ComposeEmail",
                     json.dumps(["file://%s/report-%d.pdf" % (share.dir, i)]), ""],
                    capture_output=True, text=True, timeout=harness.WAIT)
                if r.returncode == 0:
                    taken += 1
                else:
                    refused += 1
                    reasons.add(r.stderr.strip())
            time.sleep(1)  # the hand-overs reach their files
            during = threads(app.proc.pid)
            started = time.monotonic()
            self.service.page("/go", "go")
            result = self.service.report("unlock", timeout=GIVE_UP_MS / 1000 + 30)["data"]
            outside = time.monotonic() - started
            print("hand-overs: %d taken, %d refused" % (taken, refused))
            for reason in sorted(reasons):
                print("refusal: " + reason)
            print("threads: %d before the hand-overs, %d with them" % (before, during))
            if result["answer"] is None:
                print("lock_unlock: no answer after %.0f ms" % result["ms"])
            else:
                print("lock_unlock: %s after %.1f ms in the page (%.2f s from outside, with "
                      "the page's look at /go)" % (result["answer"].get("text"), result["ms"],
                                                   outside))
        finally:
            share.close()


if __name__ == "__main__":
    harness.main()

#!/usr/bin/env python3
"""How long the main thread goes without answering while the system's authentication service
hangs from the start, and what the lock commands answer meanwhile, measured from outside with
the real binary and its real authenticator.

    tests/e2e/run.sh build-test/velsor-inbox bench/hung_pam.py

The application runs under libpam-wrapper, whose service folder holds a stack for the
application that never answers (pam_exec of a script that waits for its caller to go). The
page asks lock_status as it loads, as the page script does, then lock_configure with
"enabled": true; both answers are printed. The probe is the one of big_answer.py: a D-Bus call
that the main loop answers, made again 20 ms after each answer; the longest wait is the main
thread's longest turn, printed against the goal of 100 ms. BENCH_PAM_ANSWERS=1 runs the same
with a stack that answers at once (pam_permit): the start-up's own longest turn, to set beside
it.
"""
import os
import stat
import time

import harness
from harness import page
from big_answer import Probe  # the same probe of the main loop's turns

GOAL = 0.100  # s: the longest turn of the main thread that leaves the window responsive
SETTLE = 16  # s: past the stack's limit (12 s), so that lock_configure has answered
BUS_NAME = "example.velsor.inbox"
OBJECT = "/example/velsor/inbox"
WRAPPER = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so"

PAGE = page(r"""
<script>
(async function () {
  var t0 = performance.now();
  var status = await call('lock_status');
  await report('status', {status: status, ms: performance.now() - t0});
  var t1 = performance.now();
  var configured = await call('lock_configure', {enabled: true, minutes: 5});
  await report('configured', {configured: configured, ms: performance.now() - t1});
})();
</script>
""")


def hung_services():
    folder = os.path.join(harness.TMP, "pam-services")
    os.makedirs(folder, exist_ok=True)
    script = os.path.join(harness.TMP, "pam-hang")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n")
    os.chmod(script, stat.S_IRWXU)
    with open(os.path.join(folder, "velsor-inbox"), "w") as f:
        if os.environ.get("BENCH_PAM_ANSWERS") == "1":
            f.write("auth required pam_permit.so\n")
        else:
            f.write("auth required pam_exec.so quiet %s\n" % script)
    return folder


class HungPam(harness.AppTest):
    def test_main_thread_while_the_stack_hangs(self):
        if not os.path.exists(WRAPPER):
            self.skipTest("libpam-wrapper is not installed")
        os.environ.update({"LD_PRELOAD": WRAPPER, "PAM_WRAPPER": "1",
                           "PAM_WRAPPER_SERVICE_DIR": hung_services()})
        os.environ.pop("VELSOR_TEST_AUTHENTICATOR", None)
        self.service.page("/", PAGE)
        probe = Probe()
        try:
            self.start()
            status = self.service.report("status")["data"]
            configured = self.service.report("configured", timeout=SETTLE + harness.WAIT)["data"]
            time.sleep(1)
            longest = probe.take()
        finally:
            probe.stop()
            for name in ("LD_PRELOAD", "PAM_WRAPPER", "PAM_WRAPPER_SERVICE_DIR"):
                os.environ.pop(name, None)
        print("lock_status after %.0f ms: %s" % (status["ms"], status["status"]))
        print("lock_configure after %.0f ms: %s" % (configured["ms"], configured["configured"]))
        print("longest main-thread wait %.1f ms (%s the goal of %.0f ms)"
              % (longest * 1000, "meets" if longest < GOAL else "misses", GOAL * 1000))


if __name__ == "__main__":
    harness.main()

"""The helpers a test starts end with it, however it ends: a test script starts a private sound
server and a player on it (as the recording tests do) and the application, says their pids,
and is then killed; all of them must go."""

import os
import shutil
import signal
import subprocess
import sys
import unittest

import harness
from harness import wait_until

SCRIPT = """
import os, sys, time
import harness, pulse
server = pulse.PulseServer()
server.play_tone("micfeed", 440, seconds=1)
app = harness.App()
with open(sys.argv[1] + ".part", "w") as f:
    f.write("%d %d %d" % (server.proc.pid, server.players[0].pid, app.proc.pid))
os.rename(sys.argv[1] + ".part", sys.argv[1])
time.sleep(600)
"""


def started(pid):
    """Field 22 of /proc/PID/stat (when it started), or None once it is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


class HelpersTest(unittest.TestCase):
    def test_a_killed_tests_helpers_end_with_it(self):
        if not shutil.which("pulseaudio"):
            self.skipTest("no pulseaudio")
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                said = os.path.join(harness.TMP, "helpers-" + sig.name)
                with open(said + ".log", "wb") as log:
                    script = harness.popen([sys.executable, "-c", SCRIPT, said], stdout=log,
                                           stderr=subprocess.STDOUT)
                helpers = []
                try:
                    wait_until(lambda: os.path.exists(said) or script.poll() is not None,
                               "the test script to say its helpers' pids")
                    self.assertIsNone(script.poll(), "the test script ended early")
                    with open(said) as f:
                        helpers += [(int(p), started(int(p))) for p in f.read().split()]
                    self.assertTrue(all(start for _, start in helpers), "a helper is not running")
                    script.send_signal(sig)
                    script.wait(harness.WAIT)
                    for (pid, start), name in zip(helpers, ("the sound server", "its player", "the app")):
                        wait_until(lambda: started(pid) != start,
                                   "%s (pid %d) to end with the test" % (name, pid), timeout=10)
                finally:
                    # However this test goes, nothing it started outlives it.
                    if script.poll() is None:
                        script.kill()
                        script.wait()
                    for pid, start in helpers:
                        if started(pid) == start:
                            os.kill(pid, signal.SIGKILL)

if __name__ == "__main__":
    harness.main()

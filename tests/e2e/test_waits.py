"""Commands that wait never hold up the others: four update checks stuck in a download that the
package server holds, then the lock's settings; a sound server that takes the connection and
never answers, then a command of the main thread. Each page reports what had answered when."""

import json
import os
import socket
import threading

import harness
from harness import ORIGIN, AppTest, Response, main, page
from test_updates import FEED, NEW_BUILD, PACKAGE, sign

BUSY_PAGE = page("""<script>
var checks = 0;
for (var i = 0; i < 4; i++)
  call('check_for_updates', {}).then(function () { checks++; });
whenGo(function () {
  var t0 = performance.now();
  call('lock_configure', {enabled: false, minutes: 5}).then(function (r) {
    report('configure', {answer: r, checks: checks, ms: performance.now() - t0});
  });
});
</script>""")

MUTE_PAGE = page("""<script>
var support = null;
whenGo(function () {
  call('meeting_support').then(function (r) { support = r; });
  var t0 = performance.now();
  call('lock_status').then(function (r) {
    report('status', {answer: r, support: support, ms: performance.now() - t0});
  });
});
</script>""")


class Waits(AppTest):
    def test_the_lock_answers_while_four_update_checks_download(self):
        held = threading.Event()
        self.addCleanup(held.set)

        def package(request):
            held.wait(harness.WAIT)
            return Response(NEW_BUILD, ctype="application/octet-stream")

        feed = {"version": "1.1.0", "notes": "Test build", "pub_date": "2026-12-01T00:00:00Z",
                "platforms": {"linux-x86_64": {
                    "url": ORIGIN + PACKAGE,
                    "signature": sign(NEW_BUILD, "timestamp:1765000000 version:1.1.0")}}}
        self.service.page(FEED, Response(json.dumps(feed).encode()))
        self.service.page(PACKAGE, package)
        self.service.page("/", BUSY_PAGE)
        self.start()
        self.service.received("GET", PACKAGE)
        self.service.page("/go", "go")
        configure = self.service.report("configure")["data"]
        self.assertTrue(configure["answer"]["ok"], configure)
        self.assertFalse(configure["answer"]["value"]["enabled"])
        self.assertEqual(configure["checks"], 0)  # the download was still held
        print("lock_configure answered in %.1f ms" % configure["ms"])

    def test_a_main_thread_command_answers_while_the_sound_server_hangs(self):
        path = os.path.join(harness.TMP, "mute-native")
        mute = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mute.bind(path)
        mute.listen(16)  # connections wait in the backlog, never answered
        self.addCleanup(mute.close)
        saved = os.environ.get("PULSE_SERVER")
        os.environ["PULSE_SERVER"] = "unix:" + path
        self.addCleanup(lambda: os.environ.pop("PULSE_SERVER") if saved is None
                        else os.environ.update(PULSE_SERVER=saved))
        self.service.page("/", MUTE_PAGE)
        self.start()
        self.service.page("/go", "go")
        status = self.service.report("status")["data"]
        self.assertTrue(status["answer"]["ok"], status)
        self.assertIsNone(status["support"])  # the probe was still waiting
        print("lock_status answered in %.1f ms" % status["ms"])


if __name__ == "__main__":
    main()

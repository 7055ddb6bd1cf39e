"""Meeting capture's commands in the real application: what the page learns while no
recording runs, with and without a sound server on the session; and the fake service's
meeting routes that the recording's upload talks to."""

import http.client
import json
import os
import shutil
import ssl
import subprocess
import time

import harness
from harness import AppTest, page

# As the page writes the answer back: its key order kept, the level 0.0 written 0.
IDLE = ('{"phase":"idle","meetingId":null,"elapsedMs":0,"level":0,"sent":0,"queued":0,'
        '"system":false,"mic":false,"warning":null,"outcome":null}')
UNSUPPORTED = ('{"supported":false,"reason":"Recording the computer\'s audio needs a running sound '
               'server (PulseAudio or PipeWire) with a default output and input.",'
               '"screen":false,"mic":"undecided"}')
SUPPORTED = '{"supported":true,"reason":null,"screen":true,"mic":"granted"}'

COMMANDS = page(r"""
<script>
(async function () {
  var r = {};
  r.support = await call('meeting_support');
  r.status = await call('meeting_capture_status');
  r.stop = await call('meeting_capture_stop');
  r.pause = await call('meeting_capture_pause');
  r.resume = await call('meeting_capture_resume');
  r.ack = await call('meeting_capture_ack');
  r.after = await call('meeting_capture_status');
  r.mic = await call('meeting_request_permission', {kind: 'mic'});
  r.badKind = await call('meeting_request_permission', {kind: 'Mic'});
  r.badSettings = await call('meeting_open_settings', {kind: 'camera'});
  await report('capture', r);
})();
</script>
""")


class CaptureTest(AppTest):
    def run_commands(self):
        self.service.page("/", COMMANDS)
        self.start()
        return self.service.report("capture")["data"]

    def check_idle(self, r):
        self.assertEqual(r["status"]["text"], IDLE)
        self.assertEqual(r["after"]["text"], IDLE)
        self.assertEqual(r["stop"], {"ok": False, "type": "string", "error": "There is no recording."})
        for name in ("pause", "resume", "ack"):
            self.assertEqual(r[name]["text"], "null", name)
        self.assertEqual(r["badKind"]["error"], "Unknown permission.")
        self.assertEqual(r["badSettings"]["error"], "Unknown permission.")

    def test_commands_without_a_sound_server(self):
        r = self.run_commands()
        self.check_idle(r)
        self.assertEqual(r["support"]["text"], UNSUPPORTED)
        self.assertEqual(r["mic"]["text"], UNSUPPORTED)

    def test_commands_with_a_sound_server(self):
        if not shutil.which("pulseaudio"):
            self.skipTest("no pulseaudio to serve the session")
        # A server of the session's own, with a silent output and its monitor as the input.
        server = harness.popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-n",
             "--load=module-native-protocol-unix", "--load=module-null-sink",
             "--load=module-always-sink", "--log-target=stderr"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        socket_path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "native")
        harness.wait_until(lambda: os.path.exists(socket_path), "the sound server's socket")
        r = self.run_commands()
        self.check_idle(r)
        self.assertEqual(r["support"]["text"], SUPPORTED)
        self.assertEqual(r["mic"]["text"], SUPPORTED)


class MeetingRoutesTest(AppTest):
    """The fake service's side of the upload, asked directly."""

    def ask(self, method, path, body=b"", headers=None):
        ctx = ssl.create_default_context(cafile=os.path.join(harness.CA, "root.pem"))
        conn = http.client.HTTPSConnection("127.0.0.1", harness.PORT, context=ctx, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            answer = conn.getresponse()
            return answer.status, json.loads(answer.read() or b"null")
        finally:
            conn.close()

    def test_pieces_answers_and_silence(self):
        wav = b"RIFF" + bytes(40)
        self.assertEqual(self.ask("PUT", "/api/meetings/m-1/chunks/0", wav,
                                  {"Content-Type": "audio/wav"}), (200, {}))
        self.service.meeting_answer(409, "This meeting is closed.", "closed")
        self.assertEqual(self.ask("PUT", "/api/meetings/m-1/chunks/1", wav),
                         (409, {"error": "This meeting is closed.", "code": "closed"}))
        self.assertEqual(self.ask("POST", "/api/meetings/m-1/finish", b"{}"), (200, {}))
        m = self.service.meeting_received("m-1", lambda m: m["finished"])
        self.assertEqual(list(m["chunks"]), [0])
        self.assertEqual(m["chunks"][0], wav)
        self.assertEqual(m["types"], ["audio/wav"])

        self.service.meetings_silent_for(30)
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.ask("DELETE", "/api/meetings/m-1")
        self.service.meetings_silent_for(0)
        self.assertEqual(self.ask("DELETE", "/api/meetings/m-1"), (200, {}))
        self.assertTrue(self.service.meeting_received("m-1", lambda m: m["deleted"])["deleted"])


if __name__ == "__main__":
    harness.main()

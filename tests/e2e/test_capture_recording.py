"""A meeting recording from the page: the sound server's output monitor and microphone (a
private PulseAudio server with a tone in each), the pieces uploaded to the fake service in
order as WAV files, the meeting closed, the "capture" event and the outcome in the status;
and a start without any sound server, which answers a text and leaves nothing running."""

import json
import os
import struct
import time

import harness
from harness import AppTest, Response, page
from pulse import PulseServer, tone_share

SID = "capture-sid"

RECORD_PAGE = page(r"""
<script>
window.addEventListener('velsor:native', function (e) {
  if (e.detail && e.detail.type === 'capture') report('event', e.detail);
});
(async function () {
  var started = await call('meeting_capture_start',
                           {req: {meetingId: 'meet-1', system: true, mic: true}});
  await report('started', {started: started, status: await call('meeting_capture_status')});
  whenGo(async function () {
    var stopped = await call('meeting_capture_stop');
    await report('stopped', {stopped: stopped, status: await call('meeting_capture_status')});
  });
})();
</script>
""")


def serve(service, html):
    service.page("/", Response(html, ctype="text/html; charset=utf-8", headers=[
        ("Set-Cookie", "ardel_sid=%s; Path=/; Secure; HttpOnly; SameSite=Lax" % SID)]))
    service.page("/go", "wait")


class CaptureTest(AppTest):
    def test_a_recording_of_both_sources_is_uploaded_in_order_and_closed(self):
        pulse = PulseServer()
        self.addCleanup(pulse.close)
        pulse.play_tone("speakers", 440)
        pulse.play_tone("micfeed", 700)
        serve(self.service, RECORD_PAGE)
        app = self.start()

        started = self.service.report("started")["data"]
        self.assertEqual(started["started"]["text"], "null", started)
        self.assertEqual(started["status"]["value"]["phase"], "recording", started)
        self.assertTrue(started["status"]["value"]["system"])
        self.assertTrue(started["status"]["value"]["mic"])
        time.sleep(4)  # a few seconds of recording; nothing is decided by it
        self.service.page("/go", "go")

        stopped = self.service.report("stopped")["data"]
        self.assertEqual(stopped["stopped"]["value"],
                         {"meetingId": "meet-1", "pieces": 1, "saved": True, "message": None})
        status = stopped["status"]["value"]
        self.assertEqual(status["phase"], "done", status)
        self.assertEqual(status["outcome"], stopped["stopped"]["value"])
        self.assertEqual(self.service.report("event")["data"], {"phase": "done", "type": "capture"})

        put = self.service.received("PUT", "/api/meetings/meet-1/chunks/0")[0]
        self.assertEqual(put.headers.get("Content-Type"), "audio/wav")
        self.assertEqual(put.headers.get("Cookie"), "ardel_sid=" + SID)
        finish = self.service.received("POST", "/api/meetings/meet-1/finish")[0]
        self.assertEqual(finish.body, b"{}")
        paths = [r.path for r in self.service.log if r.path.startswith("/api/meetings/")]
        self.assertEqual(paths, ["/api/meetings/meet-1/chunks/0", "/api/meetings/meet-1/finish"])

        wav = put.body
        self.assertEqual(wav[:4], b"RIFF")
        self.assertEqual(wav[8:16], b"WAVEfmt ")
        channels, rate = struct.unpack_from("<HI", wav, 22)
        self.assertEqual((channels, rate), (1, 16000))
        samples = [v / 32768 for v in struct.unpack_from("<%dh" % ((len(wav) - 44) // 2), wav, 44)]
        self.assertGreater(len(samples), 3 * 16000)
        # Both tones are there, each about half of the sound: the mix of the two sources. Looked
        # at tick by tick once both streams run (they start a moment apart), by the median.
        blocks = [samples[i:i + 1600] for i in range(0, len(samples) - 1600, 1600)]
        both = [b for b in blocks if max(map(abs, b)) > 0.75]
        self.assertGreater(len(both), 10)

        def median(values):
            return sorted(values)[len(values) // 2]
        self.assertGreater(median([tone_share(b, 440) for b in both]), 0.35)
        self.assertGreater(median([tone_share(b, 700) for b in both]), 0.35)
        self.assertLess(median([tone_share(b, 1000) for b in both]), 0.02)
        self.assertTrue(app.alive())

    def test_a_start_without_a_sound_server_answers_a_text_and_leaves_nothing_running(self):
        saved = os.environ.get("PULSE_SERVER")
        os.environ["PULSE_SERVER"] = "unix:" + os.path.join(harness.TMP, "no-such-server")
        self.addCleanup(lambda: os.environ.pop("PULSE_SERVER") if saved is None
                        else os.environ.__setitem__("PULSE_SERVER", saved))
        serve(self.service, RECORD_PAGE)
        app = self.start()

        started = self.service.report("started")["data"]
        self.assertFalse(started["started"]["ok"], started)
        self.assertTrue(started["started"]["error"], started)
        self.assertEqual(started["status"]["value"]["phase"], "idle", started)
        self.assertFalse([r for r in self.service.log if r.path.startswith("/api/meetings/")])
        self.assertTrue(app.alive())


if __name__ == "__main__":
    harness.main()

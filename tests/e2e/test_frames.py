"""No frame but the top frame of a covered page has the command object or can reach the
handler: not an iframe of any kind, not an opaque page in the main frame."""

import html
import json
from urllib.parse import quote

import harness
from harness import ORIGIN, OTHER_ORIGIN, AppTest, page

# Runs inside each probed document: what it can see, and whether a call forged on its own
# document gets any answer. Reports go to the service origin from wherever it runs.
PROBE = r"""
(function (kind, reportTo) {
  function send(name, data) {
    return fetch(reportTo + '/report/' + name, {method: 'POST', mode: 'no-cors', body: JSON.stringify(data)});
  }
  var r = {kind: kind, href: String(location.href),
           ipc: typeof window.__VELSOR_IPC__,
           handler: typeof (window.webkit && window.webkit.messageHandlers &&
                            window.webkit.messageHandlers.velsor),
           answered: false};
  try { r.parentIpc = typeof window.parent.__VELSOR_IPC__; } catch (e) { r.parentIpc = 'blocked'; }
  document.addEventListener('velsor-ipc:reply', function () { r.answered = true; });
  document.addEventListener('velsor-ipc:ready', function () { r.answered = true; });
  document.dispatchEvent(new CustomEvent('velsor-ipc:hello'));
  document.dispatchEvent(new CustomEvent('velsor-ipc:call',
      {detail: JSON.stringify({id: 1, cmd: 'native_ready', args: {}})}));
  if (window.parent === window) {
    send('probe-' + kind, r);
    return;
  }
  window.addEventListener('message', function (e) {
    if (e.data !== 'report') return;
    send('probe-' + kind, r).then(function () { window.parent.postMessage({reported: kind}, '*'); });
  });
  window.parent.postMessage({sent: kind}, '*');
})
"""


def js(value):
    """A JSON value that can stand inside an inline script."""
    return json.dumps(value).replace("</", "<\\/")


def probe(kind, report_to=ORIGIN):
    return "(%s)(%s, %s);" % (PROBE.strip(), json.dumps(kind), json.dumps(report_to))


FRAME_KINDS = ["cross", "srcdoc", "sandboxed", "data", "blank"]


def top_page():
    srcdoc = html.escape("<script>%s</script>" % probe("srcdoc"), quote=True)
    sandboxed = html.escape("<script>%s</script>" % probe("sandboxed"), quote=True)
    data = "data:text/html," + quote("<script>%s</script>" % probe("data"))
    blob_html = "<script>%s</script>" % probe("top-blob")
    return page(r"""
<iframe src="%(other)s/frame"></iframe>
<iframe srcdoc="%(srcdoc)s"></iframe>
<iframe sandbox="allow-scripts" srcdoc="%(sandboxed)s"></iframe>
<iframe src="%(data)s"></iframe>
<iframe id="blank" src="about:blank"></iframe>
<script>
var kinds = %(kinds)s;
var sent = {};
var reported = {};
window.addEventListener('message', function (e) {
  if (e.data && e.data.reported) {
    reported[e.data.reported] = true;
    // Last, once every frame's report is in (leaving would cancel them), the main frame
    // itself goes to an opaque page. (WebKit itself refuses to take the main frame to a
    // data URL.)
    if (Object.keys(reported).length === kinds.length) {
      var blob = new Blob([%(blob)s], {type: 'text/html'});
      location.href = URL.createObjectURL(blob);
    }
    return;
  }
  if (!e.data || !e.data.sent) return;
  sent[e.data.sent] = e.source;
  if (Object.keys(sent).length < kinds.length) return;
  // The forged calls have been dispatched. A command of the top page answered after them
  // means that any answer to those would have come by now.
  call('native_ready').then(function (a) {
    report('top', {ready: a, ipc: typeof window.__VELSOR_IPC__}).then(function () {
      Object.keys(sent).forEach(function (k) { sent[k].postMessage('report', '*'); });
    });
  });
});
window.addEventListener('load', function () {
  var f = document.getElementById('blank');
  var s = f.contentDocument.createElement('script');
  s.textContent = %(blank)s;
  f.contentDocument.body.appendChild(s);
});
</script>
""" % {"other": OTHER_ORIGIN, "srcdoc": srcdoc, "sandboxed": sandboxed, "data": data,
       "kinds": js(FRAME_KINDS), "blob": js(blob_html),
       "blank": js(probe("blank"))})


class FramesTest(AppTest):
    def test_frames_and_opaque_pages(self):
        self.service.page("/", top_page())
        self.service.page(OTHER_ORIGIN + "/frame",
                          "<!doctype html><script>%s</script>" % probe("cross", OTHER_ORIGIN))
        self.start()

        top = self.service.report("top")["data"]
        self.assertEqual(top["ipc"], "object")
        self.assertTrue(top["ready"]["ok"], top)

        for kind in FRAME_KINDS:
            with self.subTest(frame=kind):
                r = self.service.report("probe-" + kind)["data"]
                self.assertEqual(r["ipc"], "undefined")
                self.assertEqual(r["handler"], "undefined")
                self.assertFalse(r["answered"], "a forged call in the frame was answered")
                if kind in ("cross", "sandboxed", "data"):
                    self.assertEqual(r["parentIpc"], "blocked")

        r = self.service.report("probe-top-blob")["data"]
        self.assertTrue(r["href"].startswith("blob:"), r["href"])
        self.assertEqual(r["ipc"], "undefined")
        self.assertEqual(r["handler"], "undefined")
        self.assertFalse(r["answered"])


if __name__ == "__main__":
    harness.main()

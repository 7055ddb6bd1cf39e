"""The end-to-end harness: a fake Velsor service on loopback, a fake default browser, the
application under test, and a look at its X11 windows. Python's standard library plus
python3-xlib. Every wait is bounded and generous; no test decides anything by timing."""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

BIN = os.environ["VELSOR_E2E_BIN"]
CA = os.environ["VELSOR_E2E_CA"]
ORIGIN = os.environ.get("VELSOR_E2E_ORIGIN", "https://127.0.0.1:47443")
TMP = os.environ["VELSOR_E2E_TMP"]
PORT = urlsplit(ORIGIN).port or 443
# The same server answers as these origins too: the test certificate names both hosts.
OTHER_ORIGIN = "https://localhost:%d" % PORT
HTTP_ORIGIN = "http://127.0.0.1:%d" % PORT
# The service's host on a port of its own, for the tests that ask for it (AppTest.second_port):
# the scripts' URL patterns carry no port, so only our own checks keep its pages out.
SECOND_PORT = int(os.environ.get("VELSOR_E2E_SECOND_PORT", PORT + 1))
SECOND_ORIGIN = "https://127.0.0.1:%d" % SECOND_PORT

WAIT = 60  # seconds: far beyond what any step needs, only there to end a broken run


# The application asks this feed 45 s after it starts; unless a test offers an update there,
# it answers with the running version, so that the check finds nothing and shows no banner.
UPDATE_FEED = "/api/desktop-updates/latest.json"


_prctl = ctypes.CDLL(None, use_errno=True).prctl
PR_SET_PDEATHSIG = 1


def popen(args, **kwargs):
    """subprocess.Popen of a helper that dies with this process, however that ends (a kill
    too): the child asks for SIGKILL when its parent goes. It comes when the thread that
    started it ends, so start helpers from the test's own thread."""
    parent = os.getpid()

    def die_with_parent():
        _prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL))
        if os.getppid() != parent:
            os._exit(127)
    return subprocess.Popen(args, preexec_fn=die_with_parent, **kwargs)


def wait_until(predicate, what, timeout=WAIT, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(step)


class Redirect:
    def __init__(self, location):
        self.location = location


class Response:
    """A whole answer to a GET or a POST: status, body, content type and extra headers."""

    def __init__(self, body=b"", status=200, ctype="application/json", headers=()):
        self.body = body
        self.status = status
        self.ctype = ctype
        self.headers = list(headers)


class Request:
    """One request as the service received it (header names are case-insensitive)."""

    def __init__(self, method, url, headers, body):
        self.method = method
        self.url = url
        self.path = urlsplit(url).path
        self.query = urlsplit(url).query
        self.headers = headers
        self.body = body


class FakeService:
    """HTTPS and plain HTTP on one loopback port (the first byte tells them apart). Tests
    register pages by path; pages POST what they saw to /report/<name>. A page is an HTML
    text, a Redirect, a Response, or a function of the Request that gives one of those (a
    Response or a function also answers POSTs). Every request is kept in `log`."""

    def __init__(self, second_port=False):
        self.pages = {}
        self.reports = {}
        self.requests = []
        self.log = []
        # Meeting uploads: what arrived per meeting id, and the answers scripted for them.
        self.meetings = {}
        self.meeting_answers = []
        self.meetings_silent_until = 0.0
        self.cond = threading.Condition()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(CA, "server.pem"), os.path.join(CA, "server.key"))
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def origin(self):
                scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
                return "%s://%s" % (scheme, self.headers.get("Host", ""))

            def send(self, status, body, ctype="text/html; charset=utf-8", headers=()):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def keep(self, body):
                request = Request(self.command, self.origin() + self.path, self.headers, body)
                with service.cond:
                    service.log.append(request)
                    service.cond.notify_all()
                return request

            def registered(self, request):
                page = service.pages.get(request.url) or service.pages.get(request.path)
                if page is None and request.path == UPDATE_FEED:
                    page = Response(json.dumps({"version": "1.0.9", "platforms": {}}).encode())
                return page(request) if callable(page) else page

            def do_GET(self):
                url = self.origin() + self.path
                request = self.keep(b"")
                with service.cond:
                    service.requests.append(url)
                    service.cond.notify_all()
                if urlsplit(url).path == "/browser-log":
                    self.send(200, json.dumps(browser_log()), "application/json")
                    return
                page = self.registered(request)
                if isinstance(page, Response):
                    self.send(page.status, page.body, page.ctype, page.headers)
                elif page is None:
                    self.send(404, "not here", "text/plain")
                elif isinstance(page, Redirect):
                    self.send_response(302)
                    self.send_header("Location", page.location)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                else:
                    self.send(200, page)

            def do_POST(self):
                path = urlsplit(self.path).path
                if path.startswith("/api/meetings/"):
                    self.meeting(self.read_body())
                    return
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                request = self.keep(body)
                page = self.registered(request) if not path.startswith("/report/") else None
                if isinstance(page, Response):
                    self.send(page.status, page.body, page.ctype, page.headers)
                    return
                if path.startswith("/report/"):
                    name = path[len("/report/"):]
                    with service.cond:
                        service.reports.setdefault(name, []).append(
                            {"origin": self.origin(), "data": json.loads(body or b"null")})
                        service.cond.notify_all()
                self.send(204, b"", "text/plain")

            def meeting(self, body):
                """PUT .../chunks/{n}, POST .../finish and DELETE /api/meetings/{id}."""
                path = urlsplit(self.path).path
                request = self.keep(body)
                m = re.fullmatch(r"/api/meetings/([A-Za-z0-9_-]{1,64})(/chunks/(\d+)|/finish)?", path)
                kind = None
                if m and self.command == "PUT" and m.group(3) is not None:
                    kind = "chunk"
                elif m and self.command == "POST" and m.group(2) == "/finish":
                    kind = "finish"
                elif m and self.command == "DELETE" and m.group(2) is None:
                    kind = "delete"
                if kind is None:
                    self.send(404, "not here", "text/plain")
                    return
                with service.cond:
                    silent = time.monotonic() < service.meetings_silent_until
                    answer = None if silent or not service.meeting_answers else service.meeting_answers.pop(0)
                if silent:
                    # No answer at all: the connection just ends.
                    self.close_connection = True
                    return
                status, reply = answer if answer else (200, {})
                if status < 300:
                    with service.cond:
                        meeting = service.meetings.setdefault(
                            m.group(1), {"chunks": {}, "finished": False, "deleted": False, "expect": [],
                                         "chunked": False, "types": []})
                        if kind == "chunk":
                            meeting["chunks"][int(m.group(3))] = body
                            meeting["types"].append(request.headers.get("Content-Type"))
                            meeting["expect"].append(request.headers.get("Expect"))
                            meeting["chunked"] |= "chunked" in (request.headers.get("Transfer-Encoding") or "")
                        elif kind == "finish":
                            meeting["finished"] = True
                        else:
                            meeting["deleted"] = True
                        service.cond.notify_all()
                self.send(status, json.dumps(reply), "application/json")

            def read_body(self):
                if "chunked" in (self.headers.get("Transfer-Encoding") or ""):
                    data = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            self.rfile.readline()
                            return data
                        data += self.rfile.read(size)
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("Content-Length", "0")))

            def do_PUT(self):
                self.meeting(self.read_body())

            def do_DELETE(self):
                self.meeting(self.read_body())

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def finish_request(self, request, client_address):
                conn = request
                try:
                    request.settimeout(WAIT)
                    first = request.recv(1, socket.MSG_PEEK)
                    if first == b"\x16":
                        conn = ctx.wrap_socket(request, server_side=True)
                    Handler(conn, client_address, self)
                except (OSError, ssl.SSLError):
                    pass
                finally:
                    if conn is not request:
                        conn.close()

        # Both listeners serve the same pages with the same certificate.
        self.servers = [Server(("127.0.0.1", port), Handler)
                        for port in ([PORT, SECOND_PORT] if second_port else [PORT])]
        for server in self.servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def page(self, where, html):
        """`where` is a path (any origin of this server) or a whole URL."""
        self.pages[where] = html

    def reset(self):
        with self.cond:
            self.pages.clear()
            self.reports.clear()
            self.requests.clear()
            self.log.clear()
            self.meetings.clear()
            self.meeting_answers.clear()
            self.meetings_silent_until = 0.0

    def received(self, method, path, count=1, timeout=WAIT):
        """The first `count` requests of that method and path, waiting for them."""
        def matching():
            found = [r for r in self.log if r.method == method and r.path == path]
            return found if len(found) >= count else None
        with self.cond:
            found = self.cond.wait_for(matching, timeout)
            if not found:
                raise AssertionError("no %s %s (%d wanted)" % (method, path, count))
            return found[:count]

    def meeting_answer(self, status, error=None, code=None):
        """The next meeting request gets this answer (401, 409 with a code, 500, ...)."""
        reply = {}
        if error is not None:
            reply["error"] = error
        if code is not None:
            reply["code"] = code
        with self.cond:
            self.meeting_answers.append((status, reply))

    def meetings_silent_for(self, seconds):
        """Meeting requests get no answer at all for that long."""
        with self.cond:
            self.meetings_silent_until = time.monotonic() + seconds

    def meeting_received(self, meeting_id, predicate, timeout=WAIT):
        """What arrived for a meeting, once `predicate` holds for it."""
        with self.cond:
            ok = self.cond.wait_for(
                lambda: meeting_id in self.meetings and predicate(self.meetings[meeting_id]), timeout)
            if not ok:
                raise AssertionError("meeting %s: not what was awaited" % meeting_id)
            return self.meetings[meeting_id]

    def redirect(self, where, location):
        self.pages[where] = Redirect(location)

    def report(self, name, timeout=WAIT):
        """The first report of that name, waiting for it."""
        with self.cond:
            ok = self.cond.wait_for(lambda: self.reports.get(name), timeout)
            if not ok:
                raise AssertionError("no report " + name + " from the page")
            return self.reports[name][0]

    def all_reports(self, name):
        with self.cond:
            return list(self.reports.get(name, []))

    def report_after(self, name, count, timeout=WAIT):
        """A report of that name beyond the first `count`, waiting for it."""
        with self.cond:
            ok = self.cond.wait_for(lambda: len(self.reports.get(name, [])) > count, timeout)
            if not ok:
                raise AssertionError("no new report " + name + " from the page")
            return self.reports[name][-1]

    def requested(self, url):
        with self.cond:
            return url in self.requests

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


def install_fake_browser():
    """A default handler for web and mail links that records each URL it is given."""
    data = os.environ["XDG_DATA_HOME"]
    config = os.environ["XDG_CONFIG_HOME"]
    apps = os.path.join(data, "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(config, exist_ok=True)
    script = os.path.join(TMP, "fake-browser")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % os.path.join(TMP, "browser.log"))
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "velsor-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test Browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n"
                % script)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for s in ("https", "http", "mailto"):
            f.write("x-scheme-handler/%s=velsor-test-browser.desktop\n" % s)


def browser_log():
    try:
        with open(os.path.join(TMP, "browser.log")) as f:
            return [line.rstrip("\n") for line in f if line.strip()]
    except FileNotFoundError:
        return []


class App:
    """The application under test, started by us and ended by its process id."""

    count = 0

    def __init__(self, url=None, args=()):
        App.count += 1
        env = dict(os.environ)
        env.pop("VELSOR_URL", None)
        if url:
            env["VELSOR_URL"] = url
        self.log_path = os.path.join(TMP, "app-%d.log" % App.count)
        self.log = open(self.log_path, "wb")
        self.proc = popen([BIN, *args], stdout=self.log, stderr=subprocess.STDOUT, env=env)

    def alive(self):
        return self.proc.poll() is None

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def compose_email(uris, text):
    """ComposeEmail on the application's bus name, as another program hands files over."""
    subprocess.run(
        ["gdbus", "call", "--session", "--dest", "example.velsor.inbox",
         "--object-path", "/example/velsor/inbox",
         "--method", "example.velsor.inbox.Services.ComposeEmail",
         json.dumps(uris), text],
        check=True, capture_output=True, timeout=WAIT)


def launch_again(args=(), timeout=WAIT):
    """A second launch: answers its exit status and what it printed."""
    r = subprocess.run([BIN, *args], capture_output=True, timeout=timeout)
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


class Screen:
    """The application's top-level windows on the X display."""

    pings = 0

    def __init__(self):
        from Xlib import X, display
        self.X = X
        self.d = display.Display()
        self.root = self.d.screen().root
        self.WM_PROTOCOLS = self.d.intern_atom("WM_PROTOCOLS")
        self.WM_DELETE = self.d.intern_atom("WM_DELETE_WINDOW")
        self.NET_WM_PID = self.d.intern_atom("_NET_WM_PID")
        self.XEMBED_INFO = self.d.intern_atom("_XEMBED_INFO")

    def windows_of(self, pid, title="Velsor Inbox"):
        found = []
        for w in self.root.query_tree().children:
            try:
                prop = w.get_full_property(self.NET_WM_PID, self.X.AnyPropertyType)
                name = w.get_wm_name()
                # A window made to be embedded elsewhere (the status item's fall-back in a
                # system tray) is not one of the application's own windows.
                embedded = w.get_full_property(self.XEMBED_INFO, self.X.AnyPropertyType)
            except Exception:
                continue
            if embedded:
                continue
            if prop and prop.value and prop.value[0] == pid and name == title:
                found.append(w)
        return found

    def main_window(self, app):
        wins = wait_until(lambda: self.windows_of(app.proc.pid), "the main window")
        return wins[0]

    def viewable(self, window):
        self.d.sync()
        return window.get_attributes().map_state == self.X.IsViewable

    def close(self, window):
        """What a window manager's close button sends."""
        from Xlib.protocol import event
        ev = event.ClientMessage(window=window, client_type=self.WM_PROTOCOLS,
                                 data=(32, [self.WM_DELETE, self.X.CurrentTime, 0, 0, 0]))
        window.send_event(ev)
        self.d.flush()

    def round_trip(self, window):
        """Sends `window` a _NET_WM_PING and waits for the application's answer: whatever it
        asked of the X server before handling it (a hide, say) is done once this returns."""
        from Xlib.protocol import event
        ping = self.d.intern_atom("_NET_WM_PING")
        self.root.change_attributes(event_mask=self.X.SubstructureNotifyMask)
        Screen.pings += 1
        stamp = Screen.pings
        ev = event.ClientMessage(window=window, client_type=self.WM_PROTOCOLS,
                                 data=(32, [ping, stamp, window.id, 0, 0]))
        window.send_event(ev)
        self.d.flush()

        def answered():
            while self.d.pending_events():
                e = self.d.next_event()
                if (e.type == self.X.ClientMessage and e.client_type == self.WM_PROTOCOLS
                        and e.data[1][0] == ping and e.data[1][1] == stamp):
                    return True
            self.d.flush()
            return False
        wait_until(answered, "the answer to a ping")

    def click(self, window, x, y, viewport_height=None):
        """A real press and release of the first button at (x, y) inside `window`: pages
        may only open new windows on a user's gesture. With the page's viewport height, (x, y)
        is a point of the page, below the menu bar at the window's top."""
        from Xlib.ext import xtest
        if viewport_height is not None:
            y += window.get_geometry().height - viewport_height
        pos = window.translate_coords(self.root, 0, 0)
        xtest.fake_input(self.d, self.X.MotionNotify, x=-pos.x + x, y=-pos.y + y)
        xtest.fake_input(self.d, self.X.ButtonPress, 1)
        xtest.fake_input(self.d, self.X.ButtonRelease, 1)
        self.d.sync()

    def focus(self, window):
        """Gives `window` the keyboard, as a window manager would when it comes to the front."""
        window.set_input_focus(self.X.RevertToParent, self.X.CurrentTime)
        self.d.sync()

    def keys(self, *names):
        """Real presses and releases of the keys named by their keysyms ("x", "Return"), to
        the window that has the keyboard."""
        from Xlib import XK
        from Xlib.ext import xtest
        for name in names:
            code = self.d.keysym_to_keycode(XK.string_to_keysym(name))
            if not code:
                raise AssertionError("no key for " + name)
            xtest.fake_input(self.d, self.X.KeyPress, code)
            xtest.fake_input(self.d, self.X.KeyRelease, code)
        self.d.sync()

    def count_colour(self, window, rgb, tolerance=24):
        """How many of the window's pixels (every second one, each way) are near `rgb`: what
        the window shows now, read from the X server."""
        self.d.sync()
        g = window.get_geometry()
        data = window.get_image(0, 0, g.width, g.height, self.X.ZPixmap, 0xffffffff).data
        r0, g0, b0 = rgb
        found = 0
        stride = g.width * 4
        for y in range(0, g.height, 2):
            row = y * stride
            for i in range(row, row + stride, 8):
                if (abs(data[i + 2] - r0) <= tolerance and abs(data[i + 1] - g0) <= tolerance
                        and abs(data[i] - b0) <= tolerance):
                    found += 1
        return found

    def size(self, window):
        g = window.get_geometry()
        return g.width, g.height

    def resize(self, window, width, height):
        window.configure(width=width, height=height)
        self.d.flush()


class AppTest(unittest.TestCase):
    """One fake service for the test file; tests start the application themselves."""

    service = None
    second_port = False  # also serve on SECOND_PORT

    @classmethod
    def setUpClass(cls):
        install_fake_browser()
        cls.service = FakeService(cls.second_port)

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def setUp(self):
        self.service.reset()
        try:
            os.remove(os.path.join(TMP, "browser.log"))
        except FileNotFoundError:
            pass

    def screen(self):
        screen = Screen()
        self.addCleanup(screen.d.close)
        return screen

    def start(self, url=None, args=()):
        app = App(url, args)
        self.addCleanup(app.stop)
        self.addCleanup(lambda: self._dump_on_failure(app))
        return app

    def _dump_on_failure(self, app):
        # Test output only: the application's own lines help to read a failure.
        outcome = getattr(self, "_outcome", None)
        errors = getattr(outcome, "errors", None) or []
        result = getattr(outcome, "result", None)
        failed = any(exc for _, exc in errors) or bool(
            result and (result.failures or result.errors))
        if failed:
            sys.stderr.write("---- application output (%s)\n%s----\n" % (app.log_path, app.output()))


# The page-side helpers every test page starts with: call a command and report to the service.
PAGE_HELPERS = r"""
<script>
function report(name, data) {
  return fetch('/report/' + name, {method: 'POST', body: JSON.stringify(data)});
}
// Waits until the fake browser has been handed `url`.
async function handedOver(url) {
  for (;;) {
    var log = await (await fetch('/browser-log')).json();
    if (log.indexOf(url) >= 0) return;
    await new Promise(function (r) { setTimeout(r, 50); });
  }
}
// Resolves once the service answers `path` with 200 (the test serves it when the page may go on).
async function served(path) {
  for (;;) {
    if ((await fetch(path)).status === 200) return;
    await new Promise(function (r) { setTimeout(r, 50); });
  }
}
// Calls `then` once the service answers "go" at /go; `tick`, if given, on every look before.
function whenGo(then, tick) {
  var timer = setInterval(function () {
    if (tick) tick();
    fetch('/go').then(function (r) { return r.text(); }).then(function (t) {
      if (t !== 'go' || !timer) return;
      clearInterval(timer);
      timer = null;
      then();
    });
  }, 100);
}
function call(name, args) {
  var ipc = window.__VELSOR_IPC__;
  if (!ipc) return Promise.resolve({missing: true});
  return ipc.invoke(name, args).then(function (v) {
    return {ok: true, type: (v instanceof Uint8Array) ? 'bytes' : typeof v, value: v,
            text: JSON.stringify(v)};
  }, function (e) {
    return {ok: false, type: typeof e, error: String(e)};
  });
}
</script>
"""


def page(body):
    return "<!doctype html><html><head><meta charset=utf-8>%s</head><body>%s</body></html>" % (
        PAGE_HELPERS, body)


def main():
    unittest.main(verbosity=2)

"""The menus, the hot key, the status-bar item and the hand-over, with the real binary: a
real press of the New Message hot key brings the hidden window back with a "compose" menu
event, also one with Shift that desktop.json names, and one without Control, Alt or Super is
refused for the default; the zoom keys zoom the page; the status-bar item registers with a
watcher on the private bus, with the drawn glyph, its label follows set_unread and its icon folder goes
with the process (also a hang-up; a killed run's goes at the next start, never a live
instance's, and only the icons the item makes go with it); an item that cannot be shown is said in one line; ComposeEmail on the
application's bus name offers two files that the page then fetches, once each, and so does
a file given to the application on its command line; the 60 files of three hand-overs that
the page fetches all at once all arrive."""

import json
import os
import shutil
import signal
import stat
import struct
import subprocess
from unittest import mock

import harness
from fake_watcher import FakeWatcher
from harness import TMP, AppTest, compose_email, page, wait_until


def icon_folders():
    runtime = os.path.join(TMP, "runtime")
    return [n for n in os.listdir(runtime) if n.startswith("velsor-inbox-")]


# Reports every native event and the page's width in CSS pixels as it changes (a zoom makes
# CSS pixels larger, so fewer fit).
LISTENER = page(r"""
<script>
window.addEventListener('velsor:native', function (e) { report('event', e.detail); });
window.addEventListener('resize', function () { report('width', window.innerWidth); });
call('native_ready').then(function (a) {
  return report('ready', {ready: a, width: window.innerWidth});
});
</script>
""")

# Fetches every file that a "compose" event offers, twice, and reports what came back.
COMPOSER = page(r"""
<script>
window.addEventListener('velsor:native', async function (e) {
  if (e.detail.type !== 'compose') return;
  var got = [];
  for (var f of e.detail.files) {
    var first = await call('service_file', {id: f.id});
    var second = await call('service_file', {id: f.id});
    got.push({name: f.name, type: first.type,
              text: first.ok ? new TextDecoder().decode(first.value) : first.error,
              again: second.ok ? 'bytes' : second.error});
  }
  report('compose', {event: e.detail, got: got});
});
call('native_ready').then(function (a) { report('ready', a); });
</script>
""")

# Fetches every file of a "compose" event at once, as a page attaching them does, and
# reports what each fetch answered.
TOGETHER = page(r"""
<script>
window.addEventListener('velsor:native', async function (e) {
  if (e.detail.type !== 'compose') return;
  var got = await Promise.all(e.detail.files.map(function (f) {
    return call('service_file', {id: f.id}).then(function (a) {
      return {name: f.name, text: a.ok ? new TextDecoder().decode(a.value) : 'error: ' + a.error};
    });
  }));
  report('compose', {got: got});
});
call('native_ready').then(function (a) { report('ready', a); });
</script>
""")

# Reports unread counts to the shell when the service says "go", and the events it hears.
COUNTER = page(r"""
<script>
window.addEventListener('velsor:native', function (e) { report('event', e.detail); });
call('native_ready').then(function () { return call('set_unread', {count: 3}); })
  .then(function (a) { return report('three', a); }).then(function () {
    whenGo(function () { call('set_unread', {count: 0}).then(function (a) { report('zero', a); }); });
  });
</script>
""")


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True, timeout=harness.WAIT)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", head[16:24])


class MenusTest(AppTest):
    def test_hot_key_and_zoom_keys(self):
        self.service.page("/", LISTENER)
        app = self.start()
        width = self.service.report("ready")["data"]["width"]
        screen = self.screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")

        # Zoom In, Actual Size, Zoom Out: the page's width follows the factor.
        def width_becomes(factor):
            seen = len(self.service.all_reports("width"))
            def reached():
                widths = [r["data"] for r in self.service.all_reports("width")]
                return len(widths) > seen and abs(widths[-1] - width / factor) <= 2
            return reached
        screen.focus(window)
        for keys, factor in (("ctrl+equal", 1.1), ("ctrl+shift+0", 1.0), ("ctrl+minus", 0.9)):
            reached = width_becomes(factor)
            xdotool("key", keys)
            wait_until(reached, "the page at zoom %s after %s" % (factor, keys))

        # The hot key reaches the application with its window hidden and shows it.
        screen.close(window)
        wait_until(lambda: not screen.viewable(window), "the window hidden")
        xdotool("key", "ctrl+alt+super+n")
        wait_until(lambda: screen.viewable(window), "the window shown by the hot key")
        self.assertEqual(self.service.report("event")["data"], {"id": "compose", "type": "menu"})
        # Ctrl+N is the File menu's New Message.
        screen.focus(window)
        xdotool("key", "ctrl+n")
        self.assertEqual(self.service.report_after("event", 1)["data"],
                         {"id": "compose", "type": "menu"})
        self.assertNotIn("hotkey", app.output())

    def test_the_hot_key_desktop_json_names_fires_and_one_without_a_modifier_is_refused(self):
        config = os.path.join(os.environ["XDG_CONFIG_HOME"], "example.velsor.inbox")
        os.makedirs(config, exist_ok=True)
        settings = os.path.join(config, "desktop.json")
        self.addCleanup(lambda: os.path.exists(settings) and os.remove(settings))
        self.service.page("/", LISTENER)
        refused = ('desktop.json: bad newMessageHotkey "N" (a hot key needs Control, Alt or '
                   'Super); using Control+Alt+Super+N')
        # desktop.json's key, the keys pressed, and the line the start writes about it.
        for text, keys, line in (("Control+Shift+M", "ctrl+shift+m", None),
                                 ("Alt+Shift+/", "alt+shift+slash", None),
                                 ("N", "ctrl+alt+super+n", refused)):
            with self.subTest(text):
                with open(settings, "w") as f:
                    json.dump({"newMessageHotkey": text}, f)
                readies = len(self.service.all_reports("ready"))
                app = self.start()
                try:
                    self.service.report_after("ready", readies)
                    screen = self.screen()
                    window = screen.main_window(app)
                    wait_until(lambda: screen.viewable(window), "the window shown")
                    screen.close(window)
                    wait_until(lambda: not screen.viewable(window), "the window hidden")
                    events = len(self.service.all_reports("event"))
                    xdotool("key", "--clearmodifiers", keys)
                    wait_until(lambda: screen.viewable(window), "the window shown by " + keys)
                    self.assertEqual(self.service.report_after("event", events)["data"],
                                     {"id": "compose", "type": "menu"})
                    lines = [l for l in app.output().splitlines() if "hotkey" in l.lower()]
                    self.assertEqual(lines, [line] if line else [])
                finally:
                    # The next case's start would hand over to this one otherwise.
                    app.stop()

    def test_status_item_registers_with_the_glyph_and_follows_the_count(self):
        watcher = FakeWatcher()
        self.addCleanup(watcher.close)
        self.service.page("/", COUNTER)
        app = self.start()
        self.assertTrue(self.service.report("three")["data"]["ok"])
        item = watcher.item()
        props = wait_until(
            lambda: (lambda p: p if p.get("XAyatanaLabel") == "3" else None)(
                watcher.properties(item)), "the count as the label")
        self.assertEqual(props["Title"], "Velsor Inbox, 3 unread")
        self.assertEqual(props["Status"], "Active")
        folder = props["IconThemePath"]
        runtime = os.path.join(TMP, "runtime")
        self.assertEqual(os.path.dirname(folder), runtime)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(png_size(os.path.join(folder, props["IconName"] + ".png")), (44, 44))

        self.service.page("/go", "go")
        self.assertTrue(self.service.report("zero")["data"]["ok"])
        props = wait_until(
            lambda: (lambda p: p if p.get("XAyatanaLabel") == "" else None)(
                watcher.properties(item)), "no label")
        self.assertEqual(props["Title"], "Velsor Inbox")
        self.assertNotIn("tray icon", app.output())

        # Its menu as the host shows it; "New Message" asks the page for one, and Quit ends
        # the application through its exit request.
        entries = watcher.menu_entries(item)
        self.assertEqual([(label, enabled) for _, label, enabled in entries], [
            ("Open Velsor Inbox", True), ("New Message", True), ("Record Meeting\u2026", False),
            ("Lock Now", False), ("Check for Updates\u2026", True), ("Quit Velsor Inbox", True)])
        ids = {label: id for id, label, _ in entries}
        watcher.click(item, ids["New Message"])
        self.assertEqual(self.service.report("event")["data"], {"id": "compose", "type": "menu"})
        watcher.click(item, ids["Quit Velsor Inbox"])
        self.assertEqual(app.proc.wait(harness.WAIT), 0)
        self.assertFalse(os.path.exists(folder), "the icon folder left behind")

    def test_icon_folder_goes_when_the_session_ends_or_hangs_up(self):
        # No watcher: the item falls back to the library's own, which also takes its icons from
        # the folder. A closed terminal (SIGHUP) ends the application as the session's end does.
        self.service.page("/", LISTENER)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                ready = len(self.service.all_reports("ready"))
                before = set(icon_folders())
                app = self.start()
                self.service.report_after("ready", ready)
                made = wait_until(lambda: set(icon_folders()) - before, "the icon folder")
                self.assertEqual(len(made), 1)
                app.proc.send_signal(sig)
                self.assertEqual(app.proc.wait(harness.WAIT), 0)
                self.assertEqual(set(icon_folders()), before, "the icon folder left behind")

    def test_a_killed_runs_icon_folder_goes_at_the_next_start_and_a_live_ones_stays(self):
        self.service.page("/", LISTENER)
        # Another instance of this user's, on a session bus of its own (another login), whose
        # folder is in the same runtime folder.
        before = set(icon_folders())
        log = open(os.path.join(TMP, "other.log"), "wb")
        self.addCleanup(log.close)
        # Its bus and itself are children of this test, and die with it however it ends.
        bus = harness.popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.terminate)
        address = bus.stdout.readline().decode().strip()
        bus.stdout.close()
        self.assertTrue(address, "the other session's bus printed no address")
        other = harness.popen([harness.BIN], env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address),
                              stdout=log, stderr=subprocess.STDOUT)

        def stop_other():
            other.terminate()
            try:
                other.wait(harness.WAIT)
            except subprocess.TimeoutExpired:
                other.kill()
                other.wait()
        self.addCleanup(stop_other)
        live = wait_until(lambda: set(icon_folders()) - before, "the other instance's icon folder")

        killed = self.start()
        left = wait_until(lambda: set(icon_folders()) - before - live, "the icon folder")
        killed.proc.kill()
        killed.proc.wait(harness.WAIT)
        self.assertEqual(set(icon_folders()) - before, live | left, "the killed run's folder")

        self.start()
        wait_until(lambda: set(icon_folders()) - before - live - left, "the next start's icon folder")
        self.assertFalse(set(icon_folders()) & left, "the killed run's folder left behind")
        self.assertTrue(live <= set(icon_folders()), "the live instance's folder removed")
        self.assertTrue(other.poll() is None, "the other instance ended")

    def test_the_start_takes_only_its_own_icons_from_a_left_folder(self):
        # Folders as a killed run leaves them, made by hand: one holding only our icons goes;
        # one where the user (or another program) put files of its own keeps those files, and
        # so itself.
        runtime = os.path.join(TMP, "runtime")
        ours = os.path.join(runtime, "velsor-inbox-aaaaa1")
        mixed = os.path.join(runtime, "velsor-inbox-aaaaa2")
        kept = ["glyph-x.txt", "notes.png", "glyph-.png", "glyph-1.png.bak", "glyph-x.png"]
        for folder, names in ((ours, ["glyph-1.png", "glyph-12.png"]),
                              (mixed, ["glyph-3.png"] + kept)):
            os.makedirs(folder, mode=0o700)
            self.addCleanup(shutil.rmtree, folder, True)
            for name in names:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(b"x")
        self.service.page("/", LISTENER)
        before = set(icon_folders())
        self.start()
        wait_until(lambda: set(icon_folders()) - before, "the start's own icon folder")
        wait_until(lambda: not os.path.exists(ours), "the left folder of our icons to go")
        self.assertEqual(sorted(os.listdir(mixed)), sorted(kept))

    def test_an_item_that_cannot_be_shown_is_said_once_and_the_rest_goes_on(self):
        # An indicator library that does not load: the item fails when it is shown, after the
        # window's first frame.
        lib = os.path.join(TMP, "broken-lib")
        os.makedirs(lib, exist_ok=True)
        open(os.path.join(lib, "libayatana-appindicator3.so.1"), "wb").close()
        self.service.page("/", COUNTER)
        before = set(icon_folders())
        with mock.patch.dict(os.environ, {"LD_LIBRARY_PATH": lib}):
            app = self.start()
        self.assertTrue(self.service.report("three")["data"]["ok"])
        wait_until(lambda: "could not create the tray icon: " in app.output(), "the line")
        self.service.page("/go", "go")
        self.assertTrue(self.service.report("zero")["data"]["ok"])
        app.proc.terminate()
        self.assertEqual(app.proc.wait(harness.WAIT), 0)
        lines = [l for l in app.output().splitlines() if "tray icon" in l or "status item" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("could not create the tray icon: "), lines)
        self.assertEqual(set(icon_folders()), before, "the icon folder left behind")

    def test_compose_email_offers_two_files_fetched_once(self):
        self.service.page("/", COMPOSER)
        app = self.start()
        self.assertTrue(self.service.report("ready")["data"]["ok"])
        files = []
        # A file URL with an empty authority, and one with none.
        for name, text, scheme in (("notes.md", "first file", "file://"),
                                   ("Report.PDF", "second file", "file:")):
            path = os.path.join(TMP, name)
            with open(path, "w") as f:
                f.write(text)
            files.append(scheme + path)
        compose_email(files, "ignored text")
        data = self.service.report("compose")["data"]
        event = data["event"]
        self.assertEqual(event["type"], "compose")
        self.assertEqual(event["body"], "")
        self.assertEqual(event["notes"], [])
        self.assertEqual([(f["name"], f["mime"], f["size"]) for f in event["files"]],
                         [("notes.md", "text/plain", 10), ("Report.PDF", "application/pdf", 11)])
        gone = "That file is no longer available."
        self.assertEqual(data["got"], [
            {"name": "notes.md", "type": "bytes", "text": "first file", "again": gone},
            {"name": "Report.PDF", "type": "bytes", "text": "second file", "again": gone},
        ])
        self.assertNotIn(TMP, json.dumps(event))

        # A file given to the application ("Open With") takes the same way.
        path = os.path.join(TMP, "given.txt")
        with open(path, "w") as f:
            f.write("given")
        status, out = harness.launch_again(["file://" + path])
        self.assertEqual(status, 0, out)
        data = self.service.report_after("compose", 1)["data"]
        self.assertEqual(data["got"], [
            {"name": "given.txt", "type": "bytes", "text": "given", "again": gone}])

    def test_files_fetched_together_all_arrive(self):
        self.service.page("/", TOGETHER)
        self.start()
        self.assertTrue(self.service.report("ready")["data"]["ok"])
        expected = {}
        for hand_over in range(3):
            files = []
            for i in range(20):
                name = "together-%d-%02d.txt" % (hand_over, i)
                expected[name] = "file %d of hand-over %d" % (i, hand_over)
                path = os.path.join(TMP, name)
                with open(path, "w") as f:
                    f.write(expected[name])
                files.append("file://" + path)
            compose_email(files, "")
        self.service.report_after("compose", 2)
        got = {g["name"]: g["text"] for r in self.service.all_reports("compose")
               for g in r["data"]["got"]}
        refused = sorted(n for n, t in got.items() if t.startswith("error: "))
        self.assertEqual(refused, [], "%d of 60 refused: %s" % (len(refused), got[refused[0]])
                         if refused else "")
        self.assertEqual(got, expected)

if __name__ == "__main__":
    harness.main()

"""Updates: the page's check_for_updates against the fake service's feed, offering a newer
build signed with the test build's key (the test build's second executable, which states the
version it is signed for), and the restart into it from the menu, after which the same feed
offers nothing; a restart whose exec fails keeps the status item's icon. The application runs
from a copy in a folder of its own, so that the install replaces the copy and nothing of the
build."""

import hashlib
import json
import os
import shutil
import subprocess

import harness
from fake_notifications import FakeNotifications
from fake_watcher import FakeWatcher
from harness import ORIGIN, TMP, AppTest, Response, main, page, wait_until

KEY = os.environ["VELSOR_E2E_UPDATE_KEY"]
FEED = "/api/desktop-updates/latest.json"
NEXT = os.environ["VELSOR_E2E_NEXT_VERSION"]
PACKAGE = "/downloads/velsor-inbox-" + NEXT
# The application as built, but stating NEXT.
with open(os.environ["VELSOR_E2E_NEXT_BIN"], "rb") as f:
    NEW_BUILD = f.read()
SIGNED_FOR_NEXT = "timestamp:1765000000 version:" + NEXT
# The same build as the program of another processor: a signed package listed under this
# platform by mistake.
ELF_MACHINE = 18  # e_machine, after the 16 bytes of e_ident and the 2 of e_type
OTHER_MACHINE = (183 if NEW_BUILD[ELF_MACHINE:ELF_MACHINE + 2] == (62).to_bytes(2, "little")
                 else 62).to_bytes(2, "little")
FOREIGN_BUILD = NEW_BUILD[:ELF_MACHINE] + OTHER_MACHINE + NEW_BUILD[ELF_MACHINE + 2:]

CHECK_PAGE = page("""<script>
call('check_for_updates', {}).then(function (r) { report('update', r); });
</script>""")

# Reports every native event, those queued before it was ready too, then installs the update.
LAUNCH_PAGE = page(r"""<script>
window.addEventListener('velsor:native', function (e) { report('event', e.detail); });
call('native_ready').then(function (queued) {
  (queued.value || []).forEach(function (e) { report('event', e); });
  return call('check_for_updates', {});
}).then(function (r) { report('update', r); });
</script>""")

# The page after the restart: what was queued for it, then what the same feed offers now.
RESTARTED_PAGE = page(r"""<script>
window.addEventListener('velsor:native', function (e) { report('event', e.detail); });
call('native_ready').then(function (queued) {
  report('restarted', queued.value || []);
  return call('check_for_updates', {});
}).then(function (r) { report('after', r); });
</script>""")


def icon_folders():
    runtime = os.path.join(TMP, "runtime")
    return sorted(n for n in os.listdir(runtime) if n.startswith("velsor-inbox-"))


def menu_check_for_updates():
    """The menu's "Check for Updates…", as the menu bar's action sends it."""
    subprocess.run(["gdbus", "call", "--session", "--dest", "example.velsor.inbox",
                    "--object-path", "/example/velsor/inbox",
                    "--method", "org.gtk.Actions.Activate", "menu", "[<'check-updates'>]",
                    "{}"], check=True, capture_output=True, timeout=harness.WAIT)


def sign(data, comment):
    path = os.path.join(TMP, "package")
    with open(path, "wb") as f:
        f.write(data)
    sig = path + ".minisig"
    if os.path.exists(sig):
        os.remove(sig)
    subprocess.run(["minisign", "-S", "-s", KEY, "-m", path, "-t", comment], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(sig) as f:
        return f.read()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Updates(AppTest):
    def setUp(self):
        super().setUp()
        folder = os.path.join(TMP, "installed")
        os.makedirs(folder, exist_ok=True)
        self.installed = os.path.join(folder, "velsor-inbox")
        shutil.copy2(harness.BIN, self.installed)
        os.chmod(self.installed, 0o755)
        self.original = digest(self.installed)
        self.addCleanup(setattr, harness, "BIN", harness.BIN)
        harness.BIN = self.installed
        self.service.page("/", CHECK_PAGE)

    def offer(self, package, signature):
        feed = {"version": NEXT, "notes": "Test build", "pub_date": "2026-12-01T00:00:00Z",
                "platforms": {"linux-x86_64": {"url": ORIGIN + PACKAGE, "signature": signature}}}
        self.service.page(FEED, Response(json.dumps(feed).encode()))
        self.service.page(PACKAGE, Response(package, ctype="application/octet-stream"))

    def test_a_newer_signed_build_is_installed_in_place(self):
        self.offer(NEW_BUILD, sign(NEW_BUILD, SIGNED_FOR_NEXT))
        app = self.start()
        answer = self.service.report("update")["data"]
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"], {"current_version": "1.0.9", "status": "update_installed",
                                           "update_version": NEXT})
        with open(self.installed, "rb") as f:
            self.assertEqual(f.read(), NEW_BUILD)
        self.assertEqual(os.stat(self.installed).st_mode & 0o7777, 0o755)
        self.assertEqual(os.listdir(os.path.dirname(self.installed)), ["velsor-inbox"])
        fetch = self.service.received("GET", PACKAGE)[0]
        self.assertEqual(fetch.headers.get("accept"), "application/octet-stream")
        self.assertIsNone(fetch.headers.get("cookie"))
        self.assertIn("update check: %s is available (this is 1.0.9)" % NEXT, app.output())
        self.assertTrue(app.alive())  # the page's check never restarts

    def test_refused_builds_change_nothing(self):
        genuine = sign(NEW_BUILD, SIGNED_FOR_NEXT)
        cases = [
            ("tampered", NEW_BUILD[:-1] + bytes([NEW_BUILD[-1] ^ 1]), genuine,
             "the package's signature does not verify"),
            ("another processor's", FOREIGN_BUILD,
             sign(FOREIGN_BUILD, SIGNED_FOR_NEXT),
             "the update package is a program for another kind of computer"),
        ]
        for name, package, signature, error in cases:
            with self.subTest(name):
                self.offer(package, signature)
                app = self.start()
                answer = self.service.report("update")["data"]
                self.assertFalse(answer["ok"], answer)
                self.assertIn(error, answer["error"])
                self.assertEqual(digest(self.installed), self.original)
                self.assertEqual(os.listdir(os.path.dirname(self.installed)), ["velsor-inbox"])
                app.stop()
                self.service.reset()
                self.service.page("/", CHECK_PAGE)

    def test_the_restart_runs_the_new_version_once_without_the_launchs_hand_overs(self):
        banners = FakeNotifications()
        self.addCleanup(banners.close)
        self.offer(NEW_BUILD, sign(NEW_BUILD, SIGNED_FOR_NEXT))
        self.service.page("/", LAUNCH_PAGE)
        given = os.path.join(TMP, "given.txt")
        with open(given, "w") as f:
            f.write("given once")
        app = self.start(args=["mailto:ann@example.test?subject=Once", "file://" + given,
                               "velsorinbox://compose?to=bob@example.test"])
        answer = self.service.report("update")["data"]
        self.assertEqual(answer["value"]["status"], "update_installed", answer)
        composed = wait_until(lambda: (lambda c: c if len(c) == 3 else None)(
            [r["data"] for r in self.service.all_reports("event")
             if r["data"].get("type") == "compose"]), "the launch's three hand-overs")
        self.assertEqual(sorted(bool(c.get("files")) for c in composed), [False, False, True])
        banners.wait_for(lambda b: any(n.title == "Update installed" for n in b.notifications),
                         "the banner of the install")
        before_restart = len(banners.all())
        old_folders = icon_folders()
        self.assertEqual(len(old_folders), 1)

        # "Check for Updates…" with the new version installed: the restart, in the same process.
        self.service.page("/", RESTARTED_PAGE)
        menu_check_for_updates()
        self.assertEqual(self.service.report("restarted")["data"], [])
        self.assertTrue(app.alive())
        with open("/proc/%d/cmdline" % app.proc.pid, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [self.installed.encode()])
        self.assertEqual(len([r for r in self.service.all_reports("event")
                              if r["data"].get("type") == "compose"]), 3)
        # The new image made its own icon folder and removed the old one, which the exec left.
        new_folders = icon_folders()
        self.assertEqual(len(new_folders), 1)
        self.assertNotEqual(new_folders, old_folders)

        # It states the version it was signed for, so the same feed offers it nothing: no
        # download, no banner, and the menu's check says it is the latest.
        after = self.service.report("after")["data"]
        self.assertEqual(after["value"], {"current_version": NEXT, "status": "up_to_date",
                                          "update_version": None})
        menu_check_for_updates()
        up_to_date = banners.wait_for(
            lambda b: [n for n in b.notifications[before_restart:] if n.title == "You're up to date"],
            "the menu's answer")
        self.assertEqual(up_to_date[0].body, "Velsor Inbox %s is the latest version." % NEXT)
        # Banners are posted in order: nothing came before that answer.
        self.assertEqual([n.title for n in banners.all()[before_restart:]], ["You're up to date"])
        self.assertEqual(len([r for r in self.service.log if r.path == PACKAGE]), 1)
        self.assertIn("update check: %s is the latest" % NEXT, app.output())
        # Each build tells the service the version it states: the feed was asked as the old
        # one before the restart and as the new one after it.
        agents = [r.headers.get("User-Agent") for r in self.service.log if r.path == FEED]
        self.assertEqual(agents[0], "VelsorInbox-Desktop/1.0.9")
        self.assertEqual(agents[-1], "VelsorInbox-Desktop/" + NEXT)

    def test_a_restart_that_cannot_start_the_new_file_keeps_the_status_icon(self):
        watcher = FakeWatcher()
        self.addCleanup(watcher.close)
        self.offer(NEW_BUILD, sign(NEW_BUILD, SIGNED_FOR_NEXT))
        app = self.start()
        self.assertEqual(self.service.report("update")["data"]["value"]["status"], "update_installed")
        item = watcher.item()

        def icon():
            props = watcher.properties(item)
            return os.path.join(props["IconThemePath"], props["IconName"] + ".png")
        shown = wait_until(lambda: (lambda p: p if os.path.exists(p) else None)(icon()), "the icon")
        # Executable, but nothing the system can start.
        with open(self.installed, "wb") as f:
            f.write(b"not a program\n")
        menu_check_for_updates()
        wait_until(lambda: "could not be started" in app.output(), "the failed restart's line")
        self.assertTrue(app.alive())
        self.assertEqual(icon(), shown)
        self.assertTrue(os.path.exists(shown), "the icon gone with the failed restart")


if __name__ == "__main__":
    main()

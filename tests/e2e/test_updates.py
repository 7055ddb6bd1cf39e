"""Updates: the page's check_for_updates against the fake service's feed, offering a newer
build signed with the test build's key (this build with a few bytes more, so that it starts as
the application again), and the restart into it from the menu. The application runs from a
copy in a folder of its own, so that the install replaces the copy and nothing of the build."""

import hashlib
import json
import os
import shutil
import subprocess

import harness
from harness import ORIGIN, TMP, AppTest, Response, main, page, wait_until

KEY = os.environ["VELSOR_E2E_UPDATE_KEY"]
FEED = "/api/desktop-updates/latest.json"
PACKAGE = "/downloads/velsor-inbox-1.1.0"
with open(harness.BIN, "rb") as f:
    NEW_BUILD = f.read() + b"\nvelsor-inbox 1.1.0\n"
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

# The page after the restart: what was queued for it.
RESTARTED_PAGE = page(r"""<script>
window.addEventListener('velsor:native', function (e) { report('event', e.detail); });
call('native_ready').then(function (queued) { report('restarted', queued.value || []); });
</script>""")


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
        feed = {"version": "1.1.0", "notes": "Test build", "pub_date": "2026-12-01T00:00:00Z",
                "platforms": {"linux-x86_64": {"url": ORIGIN + PACKAGE, "signature": signature}}}
        self.service.page(FEED, Response(json.dumps(feed).encode()))
        self.service.page(PACKAGE, Response(package, ctype="application/octet-stream"))

    def test_a_newer_signed_build_is_installed_in_place(self):
        self.offer(NEW_BUILD, sign(NEW_BUILD, "timestamp:1765000000 version:1.1.0"))
        app = self.start()
        answer = self.service.report("update")["data"]
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"], {"current_version": "1.0.9", "status": "update_installed",
                                           "update_version": "1.1.0"})
        with open(self.installed, "rb") as f:
            self.assertEqual(f.read(), NEW_BUILD)
        self.assertEqual(os.stat(self.installed).st_mode & 0o7777, 0o755)
        self.assertEqual(os.listdir(os.path.dirname(self.installed)), ["velsor-inbox"])
        fetch = self.service.received("GET", PACKAGE)[0]
        self.assertEqual(fetch.headers.get("accept"), "application/octet-stream")
        self.assertIsNone(fetch.headers.get("cookie"))
        self.assertIn("update check: 1.1.0 is available (this is 1.0.9)", app.output())
        self.assertTrue(app.alive())  # the page's check never restarts

    def test_refused_builds_change_nothing(self):
        genuine = sign(NEW_BUILD, "timestamp:1765000000 version:1.1.0")
        cases = [
            ("tampered", NEW_BUILD.replace(b"1.1.0", b"6.6.6"), genuine,
             "the package's signature does not verify"),
            ("another processor's", FOREIGN_BUILD,
             sign(FOREIGN_BUILD, "timestamp:1765000000 version:1.1.0"),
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

    def test_the_restart_does_not_hand_over_the_launch_again(self):
        self.offer(NEW_BUILD, sign(NEW_BUILD, "timestamp:1765000000 version:1.1.0"))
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

        # "Check for Updates…" with 1.1.0 installed: the restart, in the same process.
        self.service.page("/", RESTARTED_PAGE)
        subprocess.run(["gdbus", "call", "--session", "--dest", "example.velsor.inbox",
                        "--object-path", "/example/velsor/inbox",
                        "--method", "org.gtk.Actions.Activate", "menu", "[<'check-updates'>]",
                        "{}"], check=True, capture_output=True, timeout=harness.WAIT)
        self.assertEqual(self.service.report("restarted")["data"], [])
        self.assertTrue(app.alive())
        with open("/proc/%d/cmdline" % app.proc.pid, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [self.installed.encode()])
        self.assertEqual(len([r for r in self.service.all_reports("event")
                              if r["data"].get("type") == "compose"]), 3)


if __name__ == "__main__":
    main()

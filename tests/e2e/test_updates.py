"""Updates: the page's check_for_updates against the fake service's feed, offering a newer
build (a small executable) signed with the test build's key. The application runs from a copy
in a folder of its own, so that the install replaces the copy and nothing of the build."""

import hashlib
import json
import os
import shutil
import subprocess

import harness
from harness import ORIGIN, TMP, AppTest, Response, main, page

KEY = os.environ["VELSOR_E2E_UPDATE_KEY"]
FEED = "/api/desktop-updates/latest.json"
PACKAGE = "/downloads/velsor-inbox-1.1.0"
NEW_BUILD = b"#!/bin/sh\necho velsor-inbox 1.1.0\n"

CHECK_PAGE = page("""<script>
call('check_for_updates', {}).then(function (r) { report('update', r); });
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

    def test_a_tampered_build_is_refused_and_nothing_changes(self):
        signature = sign(NEW_BUILD, "timestamp:1765000000 version:1.1.0")
        self.offer(NEW_BUILD.replace(b"1.1.0", b"6.6.6"), signature)
        self.start()
        answer = self.service.report("update")["data"]
        self.assertFalse(answer["ok"], answer)
        self.assertIn("the package's signature does not verify", answer["error"])
        self.assertEqual(digest(self.installed), self.original)
        self.assertEqual(os.listdir(os.path.dirname(self.installed)), ["velsor-inbox"])


if __name__ == "__main__":
    main()

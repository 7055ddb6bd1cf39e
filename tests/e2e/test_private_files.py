"""What the application keeps of the user is the user's alone: the configuration folder, the
web view's data and cache (the cookie database among them) and the crash-log folder are 0700,
their files 0600, on a first run and where an older run left them open."""

import os
import stat

import harness
from harness import AppTest, Response, page, wait_until

APP_ID = "example.velsor.inbox"
CONFIG = os.path.join(os.environ["XDG_CONFIG_HOME"], APP_ID)
DATA = os.path.join(os.environ["XDG_DATA_HOME"], APP_ID)
CACHE = os.path.join(os.environ["XDG_CACHE_HOME"], APP_ID)
CRASH = os.path.join(os.environ["XDG_STATE_HOME"], "Velsor Inbox")
COOKIES = os.path.join(DATA, "cookies.sqlite")

START = page(r"""
<script>
localStorage.setItem('kept', 'yes');
call('native_ready').then(function () { report('loaded', {cookie: document.cookie}); });
</script>
""")


def open_rights(top):
    """Every folder (top included) and file below `top` that the group or others may reach,
    with its mode."""
    found = {}
    for folder, dirs, files in os.walk(top):
        for path in [folder] + [os.path.join(folder, f) for f in files]:
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                continue
            want = 0o700 if stat.S_ISDIR(mode) else 0o600
            if stat.S_IMODE(mode) & ~want:
                found[path] = oct(stat.S_IMODE(mode))
    return found


class PrivateFilesTest(AppTest):
    def test_the_users_data_is_private(self):
        # An older run left these open, each with a file in it.
        for folder, leaf in ((CONFIG, "left-behind"), (CRASH, "crash.log")):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o755)
            with open(os.path.join(folder, leaf), "w") as f:
                f.write("{}")
        self.assertFalse(os.path.exists(DATA))
        self.service.page("/", Response(START, ctype="text/html; charset=utf-8", headers=[
            ("Set-Cookie", "session=s3cr3t; Path=/; Secure; HttpOnly; Max-Age=3600"),
            ("Set-Cookie", "seen=1; Path=/; Secure; Max-Age=3600")]))
        self.start()
        self.assertEqual(self.service.report("loaded")["data"]["cookie"], "seen=1")
        wait_until(lambda: os.path.exists(COOKIES), "the cookie database")

        for folder in (CONFIG, DATA, CACHE, CRASH):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
        self.assertEqual(stat.S_IMODE(os.stat(COOKIES).st_mode), 0o600)
        for top in (DATA, CACHE):
            self.assertEqual(open_rights(top), {})


if __name__ == "__main__":
    harness.main()

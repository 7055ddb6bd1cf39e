"""Downloads the page starts land in the user's download folder (here the one that
user-dirs.dirs names) under a plain name of their own: a file that is there keeps its bytes,
and a name that points elsewhere stays in the folder."""

import os
import threading

import harness
from harness import AppTest, Response, page, wait_until

HOME = os.environ["HOME"]
FOLDER = os.path.join(HOME, "Fetched")

# A link with `download`, then, once the test has seen that one land (the service answers
# /go only then), a response that is an attachment whose name climbs out of the folder.
START = page(r"""
<a id="link" download="report.pdf" href="/files/1">report</a>
<a id="attached" href="/files/2">attachment</a>
<script>
call('native_ready').then(function () {
  document.getElementById('link').click();
  return fetch('/go');
}).then(function () { document.getElementById('attached').click(); });
</script>
""")


def contents():
    found = {}
    for name in os.listdir(FOLDER):
        with open(os.path.join(FOLDER, name), "rb") as f:
            found[name] = f.read()
    return found


class DownloadsTest(AppTest):
    def test_downloads_land_in_the_download_folder_beside_what_is_there(self):
        with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
        os.makedirs(FOLDER, exist_ok=True)
        with open(os.path.join(FOLDER, "report.pdf"), "wb") as f:
            f.write(b"the user's own report")
        landed = threading.Event()
        self.addCleanup(landed.set)
        self.service.page("/go", lambda request: landed.wait(harness.WAIT) and "go")
        self.service.page("/", START)
        self.service.page("/files/1", Response(b"%PDF new report", ctype="application/pdf"))
        self.service.page("/files/2", Response(b"not a password file", ctype="text/plain",
                                               headers=[("Content-Disposition",
                                                         'attachment; filename="../../passwd"')]))
        self.start()

        first = {"report.pdf": b"the user's own report", "report (1).pdf": b"%PDF new report"}
        wait_until(lambda: contents() == first, "the link's download beside the old file")
        landed.set()
        both = dict(first, passwd=b"not a password file")
        wait_until(lambda: contents() == both, "the attachment in the folder")
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(HOME), "passwd")))
        self.assertFalse(os.path.exists(os.path.join(HOME, "passwd")))


if __name__ == "__main__":
    harness.main()

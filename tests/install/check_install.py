"""An install into a temporary prefix, as the README's install line makes it: the program is
stripped, the desktop entry passes desktop-file-validate, and the icon theme's folders hold the
icon under the name its Icon key gives, in each size, as PNGs of that size.
Usage: check_install.py BUILD_DIR"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build"
ENTRY = "share/applications/example.velsor.inbox.desktop"
SIZES = (32, 128, 256, 512)


def entry_keys(path):
    keys = {}
    with open(path) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                keys.setdefault(key, value)
    return keys


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = cls.tmp.name
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix, "--strip"],
                       check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_program_is_stripped(self):
        program = os.path.join(self.prefix, "bin/velsor-inbox")
        self.assertTrue(os.access(program, os.X_OK), program)
        sections = subprocess.run(["readelf", "--wide", "--section-headers", program],
                                  capture_output=True, text=True, check=True).stdout
        names = {word for line in sections.splitlines() for word in line.split()
                 if word.startswith(".")}
        kept = sorted(n for n in names if n == ".symtab" or n.startswith(".debug"))
        self.assertEqual(kept, [], "symbols or debugging data left in the installed program")

    def test_desktop_entry_is_valid(self):
        r = subprocess.run(["desktop-file-validate", os.path.join(self.prefix, ENTRY)],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_entry_takes_the_link_schemes(self):
        # The desktop hands velsorinbox: and mailto: links over as launch arguments.
        keys = entry_keys(os.path.join(self.prefix, ENTRY))
        self.assertEqual(keys.get("MimeType"),
                         "x-scheme-handler/velsorinbox;x-scheme-handler/mailto;")
        self.assertIn("%U", keys.get("Exec", "").split())

    def test_icon_is_where_the_entry_names_it(self):
        keys = entry_keys(os.path.join(self.prefix, ENTRY))
        name = keys.get("Icon", "")
        self.assertTrue(name and "/" not in name and not name.endswith(".png"),
                        "Icon must be a theme name: " + name)
        for size in SIZES:
            png = os.path.join(self.prefix, "share/icons/hicolor/%dx%d/apps/%s.png" %
                               (size, size, name))
            self.assertTrue(os.path.isfile(png), png)
            self.assertEqual(png_size(png), (size, size), png)


if __name__ == "__main__":
    unittest.main(verbosity=2)

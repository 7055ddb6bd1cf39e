"""The configure refuses an update key that no release could ever be signed for, saying what is
wrong, and takes the default and real minisign public keys.

Usage: check_update_key.py SOURCE_DIR TEST_KEY_PUB"""

import atexit
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, TEST_KEY = sys.argv[1], sys.argv[2]
# The quickest configure there is: the check comes before anything is looked for.
LEAN = ["-DVELSOR_BUILD_APP=OFF", "-DVELSOR_BUILD_TESTS=OFF", "-DVELSOR_BUILD_BENCH=OFF"]
TMP = tempfile.mkdtemp(prefix="velsor-configure-")
atexit.register(shutil.rmtree, TMP, True)


def b64(data):
    return base64.b64encode(data).decode()


def minisign_pair(name):
    pub, key = os.path.join(TMP, name + ".pub"), os.path.join(TMP, name + ".key")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", key], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return pub, key


def read(path):
    with open(path, "rb") as f:
        return f.read()


def configure(*settings):
    build = tempfile.mkdtemp(dir=TMP)
    done = subprocess.run(["cmake", "-S", SOURCE, "-B", build, *LEAN, *settings],
                          capture_output=True, text=True, timeout=120)
    return done, build


class UpdateKey(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pub, cls.key = minisign_pair("fresh")
        message = os.path.join(TMP, "message")
        with open(message, "wb") as f:
            f.write(b"a package")
        subprocess.run(["minisign", "-S", "-s", cls.key, "-m", message], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        cls.signature = read(message + ".minisig")

    def test_a_setting_that_is_no_public_key_stops_the_configure(self):
        pub = read(self.pub)
        comment, key_line = pub.split(b"\n")[:2]
        cases = [
            ("empty, as a mistyped .pub path leaves it", "", "is empty"),
            ("not base64", "not-a-key", "is not base64"),
            ("base64 of a path, not of the file", b64(self.pub.encode()),
             "no \"untrusted comment:\" line"),
            ("the secret half", b64(read(self.key)), "not of a public key"),
            ("a signature", b64(self.signature), "not of a public key"),
            ("a key line cut short", b64(comment + b"\n" + key_line[:-1] + b"\n"), "not of a public key"),
            ("text after the key", b64(pub + b"more\n"), "not of a public key"),
            ("line ends of another system", b64(pub.replace(b"\n", b"\r\n")), "not of a public key"),
        ]
        for what, value, said in cases:
            with self.subTest(what):
                done, build = configure("-DVELSOR_UPDATE_PUBKEY=" + value)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                said_all = " ".join(done.stderr.split())
                self.assertIn("VELSOR_UPDATE_PUBKEY is", said_all)
                self.assertIn(said, said_all)
                self.assertFalse(os.path.exists(os.path.join(build, "generated")))

    def test_the_default_and_real_public_keys_configure(self):
        for what, settings, expected in [
            ("the default", [], None),
            ("the test build's key", ["-DVELSOR_UPDATE_PUBKEY=" + b64(read(TEST_KEY))], b64(read(TEST_KEY))),
            ("a fresh key", ["-DVELSOR_UPDATE_PUBKEY=" + b64(read(self.pub))], b64(read(self.pub))),
        ]:
            with self.subTest(what):
                done, build = configure(*settings)
                self.assertEqual(done.returncode, 0, done.stderr)
                config = read(os.path.join(build, "generated", "build_config.h")).decode()
                if expected:
                    self.assertIn('update_pubkey = "%s"' % expected, config)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
